// The high-contrast look against WCAG AA, read from the style sheet itself: every rule that sets a
// text colour is paired with the background it is drawn on, and each pair is measured with the
// high-contrast colours in place.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

const css = readFileSync(new URL("./panel.css", import.meta.url), "utf8").replace(
  /\/\*[\s\S]*?\*\//g,
  "",
);

/** The top-level rules (media blocks left out), as selector → declarations. */
function rules(): [string, Record<string, string>][] {
  const out: [string, Record<string, string>][] = [];
  const flat = css.replace(/@media[^{]*\{(?:[^{}]*\{[^{}]*\})*[^{}]*\}/g, "");
  for (const m of flat.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    const decls: Record<string, string> = {};
    for (const d of m[2].split(";")) {
      const at = d.indexOf(":");
      if (at > 0) decls[d.slice(0, at).trim()] = d.slice(at + 1).trim();
    }
    // Commas inside :is(…) do not separate selectors.
    for (const sel of m[1].split(/,(?![^(]*\))/)) out.push([sel.trim(), decls]);
  }
  return out;
}

const all = rules();
const HIGH_CONTRAST = ':root:is([data-contrast="more"], [data-desktop-contrast="more"])';

function colours(selectors: string[]): Record<string, string> {
  const vars: Record<string, string> = {};
  for (const [sel, decls] of all)
    if (selectors.includes(sel))
      for (const [k, v] of Object.entries(decls)) if (k.startsWith("--")) vars[k] = v;
  return vars;
}

function resolve(value: string, vars: Record<string, string>): string {
  const m = /^var\((--[\w-]+)\)$/.exec(value);
  return m ? resolve(vars[m[1]], vars) : value;
}

function luminance(hex: string): number {
  let h = hex.replace("#", "");
  if (h.length === 3) h = [...h].map((c) => c + c).join("");
  const [r, g, b] = [0, 2, 4].map((i) => {
    const c = parseInt(h.slice(i, i + 2), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function ratio(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// Where a rule without a background of its own is drawn: on the panel's surface unless named here.
const DRAWN_ON: Record<string, string[]> = {
  ".np-code-text": ["--np-code-bg"],
  ".np-copy": ["--np-code-bg"],
  ".np-copy:hover": ["--np-code-bg"],
  ".np-pet-name": ["--np-surface-soft", "--np-pet-hover-bg"],
  ".np-pet-type": ["--np-surface-soft", "--np-pet-hover-bg"],
};

/** Every text colour of the sheet with each background it is drawn on, as variable references. */
function textPairs(): { selector: string; text: string; background: string }[] {
  const base = (sel: string) => all.find(([s]) => s === sel.replace(/:.*$/, ""))?.[1] ?? {};
  const pairs = [];
  for (const [sel, decls] of all) {
    const own = decls["background"] ?? decls["background-color"];
    const fromBase = base(sel)["background"] ?? base(sel)["background-color"];
    const text = decls["color"] ?? (own ? base(sel)["color"] : undefined);
    if (!text?.startsWith("var(")) continue;
    const backgrounds = own?.startsWith("var(")
      ? [own]
      : fromBase?.startsWith("var(") && !sel.startsWith(".np-copy")
        ? [fromBase]
        : (DRAWN_ON[sel] ?? ["--np-surface"]).map((v) => `var(${v})`);
    for (const background of backgrounds) pairs.push({ selector: sel, text, background });
  }
  return pairs;
}

const defaults = colours([":root"]);
const high = { ...defaults, ...colours([HIGH_CONTRAST]) };

describe("the high-contrast look", () => {
  const pairs = textPairs();

  it("finds the sheet's text colours", () => {
    expect(pairs.length).toBeGreaterThan(40);
    expect(Object.keys(colours([HIGH_CONTRAST])).length).toBeGreaterThan(20);
  });

  it("gives every text pair at least 4.5:1", () => {
    const low = pairs
      .map((p) => ({ ...p, ratio: ratio(resolve(p.text, high), resolve(p.background, high)) }))
      .filter((p) => p.ratio < 4.5)
      .map((p) => `${p.selector}: ${p.text} on ${p.background} = ${p.ratio.toFixed(2)}`);
    expect(low).toEqual([]);
  });

  it.each([
    "--np-border",
    "--np-border-soft",
    "--np-border-input",
    "--np-google-border",
    "--np-accent",
    "--np-focus",
  ])("draws %s at least 3:1 against the panel's surfaces", (name) => {
    for (const surface of ["--np-surface", "--np-surface-soft"])
      expect(
        ratio(resolve(`var(${name})`, high), resolve(`var(${surface})`, high)),
      ).toBeGreaterThan(3);
  });

  it("leaves the default look's colours as they were, the focus ring visible in it too", () => {
    expect(
      [
        "--np-text-subtle",
        "--np-text-faintest",
        "--np-quit",
        "--np-accent",
        "--np-disabled",
        "--np-text-muted",
      ].map((v) => resolve(`var(${v})`, defaults)),
    ).toEqual(["#999", "#bbb", "#ddd", "#07c160", "#ccc", "#888"]);
    expect(ratio(resolve("var(--np-focus)", defaults), "#fff")).toBeGreaterThan(3);
  });
});

// The shipped jellyfish renderer against the oracle in Debian's Chromium (Playwright through
// playwright-core): the same table of frames and tolerances as in the real program's web view.
import { join } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, expect, test } from "vitest";
import {
  artifactDir,
  bundle,
  frames,
  GLOBAL,
  misses,
  pictureFrames,
  png,
  summary,
  writeArtifact,
  type Frame,
  type FrameScore,
  type Scored,
} from "./fidelity";

let browser: Browser;
let page: Page;

beforeAll(async () => {
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  page = await browser.newPage();
  await page.setContent("<!doctype html><html><body></body></html>");
  await page.addScriptTag({ content: await bundle() });
});

afterAll(async () => {
  await browser?.close();
});

test("the shipped renderer draws every frame of the table within the tolerance of the oracle", async () => {
  const scored: Scored[] = [];
  for (const frame of frames()) {
    const score = await page.evaluate(([g, f]) => (window as any)[g].score(f) as FrameScore, [
      GLOBAL,
      frame,
    ] as [string, Frame]);
    scored.push({ frame, score });
  }
  const picture = await page.evaluate(([g, fs]) => (window as any)[g].sideBySide(fs) as string, [
    GLOBAL,
    pictureFrames(),
  ] as [string, Frame[]]);
  const dir = artifactDir();
  writeArtifact(join(dir, "chromium-side-by-side.png"), png(picture));
  writeArtifact(join(dir, "chromium-scores.json"), JSON.stringify(scored, null, 1));
  console.log(`fidelity in Chromium: ${JSON.stringify(summary(scored))}`);
  expect(misses(scored)).toEqual([]);
}, 600_000);

// The two windows as a desktop shows them: the pet window lets clicks on its transparent pixels
// through to the window below while the jellyfish itself still opens the panel; the panel has a
// soft shadow of its own around an unchanged frame; and its Chinese labels are drawn in a font
// that has them (read back by text recognition), not as missing-glyph boxes.
import { expect, test } from "vitest";
import { clickCatcher, rect } from "./desktop-support";
import { clickPet, openPanel, panelScreenshot } from "./panel-support";
import { placement } from "./pet-support";
import { loadPixels, near, run, displayFile, startNubo, waitFor, type NuboApp } from "./harness";

const f = displayFile();

const placedPet = (app: NuboApp) =>
  waitFor(
    async () => {
      const w = await app.window("pet");
      return w?.mapped && w.x === 640 && w.y === 620 ? w : undefined;
    },
    { timeout: 20_000, message: "the pet at its spot" },
  );

test("a click on a transparent corner of the pet window reaches the window below; a click on the bell opens the panel", async () => {
  const app = await startNubo(f.display);
  const pet = await placedPet(app);
  const below = await clickCatcher(f.display, { x: 560, y: 560, width: 320, height: 320 });
  try {
    // The page has handed the window its input region once presses anywhere but on the drawn
    // jellyfish reach the catcher: try the corner until they do (the region follows within 250 ms).
    let nudge = 0;
    await waitFor(
      async () => {
        nudge = (nudge + 1) % 3;
        await f.display.pointer.click(pet.x + 3 + nudge, pet.y + 3);
        return below.presses().length > 0;
      },
      { timeout: 10_000, interval: 300, message: "a click on the pet's corner to reach below" },
    );
    expect(below.presses()[0]).toEqual({ x: pet.x + 3 + nudge, y: pet.y + 3 });
    const corners = [
      { x: pet.x + pet.width - 4, y: pet.y + 4 },
      { x: pet.x + 4, y: pet.y + pet.height - 4 },
      { x: pet.x + pet.width - 4, y: pet.y + pet.height - 4 },
    ];
    for (const c of corners) await f.display.pointer.click(c.x, c.y);
    await waitFor(() => below.presses().length === 1 + corners.length, {
      message: "the other three corners' clicks to reach below",
    });
    expect(below.presses().slice(1)).toEqual(corners);
    expect((await app.window("panel"))?.mapped ?? false).toBe(false);

    // The bell, wherever the float has taken it: the middle of the canvas's upper part.
    const { canvas } = await placement(app);
    const before = below.presses().length;
    await f.display.pointer.click(pet.x + canvas.x + 75, pet.y + canvas.y + 58);
    await waitFor(async () => (await app.window("panel"))?.mapped, {
      message: "the panel to open after a click on the bell",
    });
    expect(below.presses()).toHaveLength(before);
    await f.display.screenshot("pet-window-clicks.png");
  } finally {
    await below.stop();
  }
});

test("the panel shows a soft shadow around an unchanged frame on a composited desktop", async () => {
  const app = await startNubo(f.display);
  await placedPet(app);
  await clickPet(app, f.display);
  const panel = rect(
    await waitFor(async () => {
      const w = await app.window("panel");
      return w?.mapped ? w : undefined;
    }),
  );
  expect(panel).toEqual({ x: 530, y: 92, width: 380, height: 520 });
  await panelScreenshot(app, f.display, "panel-shadow-panel.png");
  const margin = 40;
  const region = {
    x: panel.x - margin,
    y: panel.y - margin,
    width: panel.width + 2 * margin,
    height: panel.height + 2 * margin,
  };
  const path = await f.display.screenshot("panel-shadow.png", region);
  const px = await loadPixels(path);
  const bg = f.display.background;
  const darker = (p: [number, number, number]) => p[0] + p[1] + p[2] < bg[0] + bg[1] + bg[2] - 12;
  const midX = margin + panel.width / 2;
  const midY = margin + panel.height / 2;
  // Just outside each edge: darker than the desktop; far outside: the desktop itself.
  for (const [x, y] of [
    [midX, margin + panel.height + 3],
    [margin + panel.width + 2, midY],
    [margin - 2, midY],
  ])
    expect(darker(px.at(x, y)), `shadow at ${x}, ${y}: ${px.at(x, y)}`).toBe(true);
  for (const [x, y] of [
    [midX, 2],
    [2, midY],
    [region.width - 3, midY],
  ])
    expect(near(px.at(x, y), bg, 3), `desktop at ${x}, ${y}: ${px.at(x, y)}`).toBe(true);
});

test("the panel's Chinese labels are drawn with real glyphs, not boxes", async () => {
  const app = await startNubo(f.display);
  await placedPet(app);
  await openPanel(app, f.display);
  await waitFor(() => app.panel.exec(() => document.body.innerText.includes("微信登录")), {
    message: "the sign-in view",
  });
  const shot = await panelScreenshot(app, f.display, "panel-chinese-text.png");
  const big = shot.replace(/\.png$/, "-x3.png");
  // Text recognition reads small text better from a larger picture.
  await run("convert", [shot, "-resize", "300%", big]);
  const text = (await run("tesseract", [big, "-", "-l", "chi_sim", "--psm", "11"])).replace(
    /\s+/g,
    "",
  );
  expect(text).toContain("微信登录");
});

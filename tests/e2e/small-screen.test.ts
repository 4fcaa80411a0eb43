// The pet on a 1366 × 768 screen, where the panel fits neither above nor below the pet at its
// default spot: it opens beside it. The pet's first mapped position is already its spot.
import { describe, expect, test } from "vitest";
import { inside, overlaps, rect, watchMaps } from "./desktop-support";
import { openPanel } from "./panel-support";
import { displayFile, startNubo, waitFor, type NuboApp } from "./harness";

/** Waits until the pet window is on the screen at `at` and returns it. */
const petAt = (
  app: NuboApp,
  at: { x: number; y: number },
  message = `the pet at ${at.x}, ${at.y}`,
) =>
  waitFor(
    async () => {
      const w = await app.window("pet");
      return w?.mapped && w.x === at.x && w.y === at.y ? w : undefined;
    },
    { timeout: 20_000, message },
  );

describe("a 1366 × 768 screen", () => {
  const f = displayFile({ width: 1366, height: 768 });

  test("the panel opens beside the pet, on the screen and clear of the pet", async () => {
    const maps = await watchMaps(f.display);
    const app = await startNubo(f.display);
    const pet = rect(await petAt(app, { x: 603, y: 488 }));
    // Where the window manager first mapped it: already there, never at the table's (100, 100).
    expect(maps.maps(app.pid)[0]).toMatchObject({ x: 603, y: 488 });
    await maps.stop();
    await openPanel(app, f.display);
    const panel = rect(
      await waitFor(async () => {
        const w = await app.window("panel");
        return w?.mapped ? w : undefined;
      }),
    );
    await app.screenshot("small-screen-panel.png");
    // Beside the pet, vertically centred on it as far as the screen allows (248); a window manager
    // that does not read _GTK_FRAME_EXTENTS (openbox) keeps the shadow on the screen too and lifts
    // the panel by the shadow's margin.
    expect(panel).toMatchObject({ x: 771, width: 380, height: 520 });
    expect(inside(panel, { x: 0, y: 0, width: 1366, height: 768 })).toBe(true);
    expect(overlaps(panel, pet)).toBe(false);
  });
});

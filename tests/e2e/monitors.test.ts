// The pet on desktops other than one 1440 × 900 screen: two monitors side by side (Xvfb divided
// by RandR monitors), where the pet first stands on the monitor under the pointer and comes back
// from a monitor that was unplugged; and a 1366 × 768 screen, where the panel fits neither above
// nor below the pet.
import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import { inside, overlaps, rect, watchMaps } from "./desktop-support";
import { openPanel } from "./panel-support";
import {
  startDisplay,
  startNubo,
  stopAllNubo,
  waitFor,
  type Display,
  type NuboApp,
  type Rect,
} from "./harness";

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

const monitorCount = (app: NuboApp) =>
  app.pet.callService<unknown[]>("window", "available_monitors").then((m) => m.length);

describe("two monitors side by side", () => {
  const LEFT: Rect = { x: 0, y: 0, width: 1440, height: 900 };
  const RIGHT: Rect = { x: 1440, y: 0, width: 1280, height: 1024 };
  let display: Display;
  beforeAll(async () => {
    display = await startDisplay({ width: 2720, height: 1024, monitors: [LEFT, RIGHT] });
  });
  afterEach(async () => {
    await stopAllNubo();
    await display.setMonitors([LEFT, RIGHT]);
  });
  afterAll(() => display?.stop());

  test.each([
    ["the right monitor, which starts at x 1440", { x: 2000, y: 500 }, { x: 2000, y: 744 }],
    ["the left monitor", { x: 300, y: 300 }, { x: 640, y: 620 }],
  ])(
    "the pet first appears at the default spot of the monitor under the pointer: %s",
    async (name, pointer, spot) => {
      await display.pointer.move(pointer.x, pointer.y);
      const maps = await watchMaps(display);
      try {
        const app = await startNubo(display);
        await petAt(app, spot);
        // Where the window manager first mapped it: already there, never at the table's (100, 100).
        expect(maps.maps(app.pid)[0]).toMatchObject(spot);
        await app.screenshot(`monitors-first-place-${spot.x}.png`);
      } finally {
        await maps.stop();
      }
    },
  );

  test("a pet left on an unplugged monitor comes back to the nearest one, at start and at once; a pet on screen stays", async () => {
    await display.pointer.move(300, 300);
    const first = await startNubo(display);
    await petAt(first, { x: 640, y: 620 });
    await first.pet.invoke("move_pet_window", { x: 2200, y: 300 });
    await petAt(first, { x: 2200, y: 300 });
    await waitFor(
      () => first.pet.exec(() => localStorage.getItem("nubo_pos") === '{"x":2200,"y":300}'),
      { message: "the position on the right monitor to be saved" },
    );
    await first.quit();

    // Unplugged while the program was not running: the next start brings the pet back.
    await display.setMonitors([LEFT]);
    const maps = await watchMaps(display);
    const app = await startNubo(display, { home: first.home });
    try {
      await petAt(app, { x: 640, y: 620 }, "the pet rescued at start");
      expect(maps.maps(app.pid)[0]).toMatchObject({ x: 640, y: 620 });
    } finally {
      await maps.stop();
    }

    // Plugged in again: the pet is on screen and stays where it is.
    await display.setMonitors([LEFT, RIGHT]);
    await waitFor(async () => (await monitorCount(app)) === 2, { message: "two monitors" });
    await app.pet.exec(() => 0);
    expect(rect((await app.window("pet"))!)).toMatchObject({ x: 640, y: 620 });

    // Unplugged while the pet stands on it: it comes back at once.
    await app.pet.invoke("move_pet_window", { x: 2200, y: 300 });
    await petAt(app, { x: 2200, y: 300 });
    await display.setMonitors([LEFT]);
    await petAt(app, { x: 640, y: 620 }, "the pet rescued from the unplugged monitor");
    await app.screenshot("monitors-rescued.png");
  });
});

describe("a 1366 × 768 screen", () => {
  let display: Display;
  beforeAll(async () => {
    display = await startDisplay({ width: 1366, height: 768 });
  });
  afterEach(() => stopAllNubo());
  afterAll(() => display?.stop());

  test("the panel opens beside the pet, on the screen and clear of the pet", async () => {
    const app = await startNubo(display);
    const pet = rect(await petAt(app, { x: 603, y: 488 }));
    await openPanel(app, display);
    const panel = rect(
      await waitFor(async () => {
        const w = await app.window("panel");
        return w?.mapped ? w : undefined;
      }),
    );
    await app.screenshot("small-screen-panel.png");
    expect(panel).toEqual({ x: 771, y: 248, width: 380, height: 520 });
    expect(inside(panel, { x: 0, y: 0, width: 1366, height: 768 })).toBe(true);
    expect(overlaps(panel, pet)).toBe(false);
  });
});

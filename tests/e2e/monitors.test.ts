// The pet on a desktop of two monitors side by side (GNOME's compositor with two virtual monitors;
// Xwayland gives each its own output, as a real desktop does): the first placement goes to the
// monitor under the pointer, with that monitor's offset; a stored position that lies on no monitor
// any more (its monitor unplugged while the program was not running) gives way to the nearest
// monitor's spot, and one that still lies on a monitor is kept as it stands.
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import { monitorsOf, watchMaps } from "./desktop-support";
import {
  startMutterDisplay,
  startNubo,
  stopAllNubo,
  waitFor,
  type MutterDisplay,
  type NuboApp,
  type Rect,
} from "./harness";

/** Bottom centre of a monitor, 80 px above its bottom edge (no panels: the work area is all of it). */
const spot = (m: Rect) => ({
  x: m.x + Math.round((m.width - 160) / 2),
  y: m.y + Math.round(m.height - 200 - 80),
});

/** Whether the program's local storage files hold `value` (stored as UTF-16, or UTF-8). */
const persisted = (app: NuboApp, value: string) => {
  const dir = join(app.dataDir, "localstorage");
  const files = existsSync(dir) ? readdirSync(dir).map((f) => readFileSync(join(dir, f))) : [];
  return files.some(
    (data) => data.includes(Buffer.from(value, "utf16le")) || data.includes(Buffer.from(value)),
  );
};

/** Waits until the pet window is on the screen at `at` and returns it. */
const petAt = (app: NuboApp, at: { x: number; y: number }) =>
  waitFor(
    async () => {
      const w = await app.window("pet");
      if (w?.mapped && w.x === at.x && w.y === at.y) return w;
      // Says where it stands instead, should the wait run out.
      throw new Error(w ? `the pet at ${w.x}, ${w.y}, mapped: ${w.mapped}` : "no pet window");
    },
    { timeout: 20_000, message: `the pet at ${at.x}, ${at.y}` },
  );

describe("two monitors side by side", () => {
  let display: MutterDisplay;
  /** The monitor at the desktop's origin, and the one beside it. */
  let first: Rect;
  let second: Rect;
  beforeAll(async () => {
    display = await startMutterDisplay({
      monitors: [
        { width: 1440, height: 900 },
        { width: 1280, height: 1024 },
      ],
    });
    const monitors = await monitorsOf(display);
    expect(monitors).toHaveLength(2);
    first = monitors.find((m) => m.x === 0 && m.y === 0)!;
    second = monitors.find((m) => m !== first)!;
    expect(second.x).toBe(first.width);
  });
  afterEach(() => stopAllNubo());
  afterAll(() => display?.stop());

  test("the first start puts the pet at the spot of the monitor under the pointer, with its offset", async () => {
    await display.pointer.move(second.x + 300, second.y + 200);
    const maps = await watchMaps(display);
    const app = await startNubo(display);
    const at = spot(second);
    await petAt(app, at);
    // Where the window manager first showed it: already there.
    expect(maps.maps(app.pid)[0]).toMatchObject(at);
    await maps.stop();
  });

  test("a stored position on no monitor gives way to the nearest monitor's spot; one on a monitor is kept", async () => {
    // The pointer stays on the first monitor: a rescued pet goes to the monitor nearest to where
    // it stood, not to the pointer.
    await display.pointer.move(first.x + 100, first.y + 100);
    const kept = { x: second.x + 300, y: second.y + 100 };
    const cases: [string, { x: number; y: number }, { x: number; y: number }][] = [
      ["beyond the second monitor", { x: 5000, y: 300 }, spot(second)],
      ["left of the first monitor", { x: -3000, y: 400 }, spot(first)],
      ["on the second monitor", kept, kept],
    ];
    let app = await startNubo(display, { name: "stored-position-setup" });
    await petAt(app, spot(first));
    for (const [name, stored, expected] of cases) {
      // The page saves where the window stands whenever it moves: move it once and wait for that
      // save, so that no late save of the start's own placement overwrites the staged position.
      const aside = { x: first.x + 200, y: first.y + 200 };
      await app.pet.invoke("move_pet_window", aside);
      const saved = (p: string) => localStorage.getItem(p);
      await waitFor(async () => (await app.pet.exec(saved, "nubo_pos")) === JSON.stringify(aside), {
        message: "the page to save the position it was moved to",
      });
      await app.pet.exec(
        (p: string) => localStorage.setItem("nubo_pos", p),
        JSON.stringify(stored),
      );
      // The web engine writes local storage to disk a moment later; a quit before that loses it.
      await waitFor(() => persisted(app, JSON.stringify(stored)), {
        message: `${JSON.stringify(stored)} written to local storage on disk`,
      });
      await app.quit();
      // Where it ends up: the shell shows an unplaced pet after a second, so on a busy machine it
      // may first show elsewhere and move; the first start's test covers where it first shows.
      app = await startNubo(display, { home: app.home, name: `stored-position ${name}` });
      await petAt(app, expected);
    }
  });
});

// The pet under the user's hand, in the real program: where it first appears, a press that stays
// a click, a press that becomes a drag of the window, the right button, and the spot the pet was
// left at, kept for the next start. The pointer is the real X pointer (xdotool): only it can make
// the window manager move a window.
import { afterAll, describe, expect, test } from "vitest";
import { startDisplay, startNubo, waitFor, type Display, type NuboApp } from "./harness";
import { panelFile } from "./panel-support";

const f = panelFile();

/** Records, from now on, the native commands the pet page sends over the bridge. */
async function recordCommands(app: NuboApp): Promise<() => Promise<string[]>> {
  await app.pet.exec(() => {
    type Handler = { postMessage(m: unknown): Promise<unknown> };
    const w = window as unknown as {
      webkit: { messageHandlers: { nubo: Handler } };
      __commands: string[];
    };
    // The handler object is the engine's own; its prototype's method is where a call can be seen.
    const proto = Object.getPrototypeOf(w.webkit.messageHandlers.nubo) as Handler;
    const post = proto.postMessage;
    w.__commands = [];
    proto.postMessage = function (this: Handler, m: unknown) {
      const cmd = (m as { cmd?: unknown } | null)?.cmd;
      if (typeof cmd === "string") w.__commands.push(cmd);
      return post.call(this, m);
    };
  });
  return () => app.pet.exec(() => (window as unknown as { __commands: string[] }).__commands);
}

const toggles = (list: string[]) => list.filter((c) => c === "toggle_pet_panel").length;

/** Waits for the pet window to stand at `at` (the page places it once it has started). */
const petAt = (app: NuboApp, at: { x: number; y: number }, message: string) =>
  waitFor(
    async () => {
      const w = await app.window("pet");
      return w?.mapped && w.x === at.x && w.y === at.y ? w : undefined;
    },
    { timeout: 20000, message },
  );

const panelMapped = async (app: NuboApp) => !!(await app.window("panel"))?.mapped;

/** Presses the primary button at `from`, moves through `path` and releases. */
async function press(
  display: Display,
  from: { x: number; y: number },
  path: { x: number; y: number }[],
) {
  await display.pointer.move(from.x, from.y);
  await display.pointer.down();
  for (const p of path) await display.pointer.move(p.x, p.y);
  await display.pointer.up();
}

describe("the pet under the pointer", () => {
  test("first start at bottom centre; 4 px is a click, the right button nothing, 5 px a drag whose spot is kept", async () => {
    const app = await startNubo(f.display, { name: "pet-pointer" });
    // 1440 × 900 at ratio 1: a 160 × 200 window centred, 80 px above the bottom.
    const first = await petAt(app, { x: 640, y: 620 }, "the pet at bottom centre");
    const commands = await recordCommands(app);
    const centre = { x: first.x + 80, y: first.y + 100 };

    // A press that wanders 4 px and comes back up is a click: the panel opens, once.
    await press(f.display, centre, [
      { x: centre.x + 2, y: centre.y + 2 },
      { x: centre.x + 4, y: centre.y - 4 },
    ]);
    await waitFor(() => panelMapped(app), { message: "the panel after a 4 px press" });
    expect(toggles(await commands())).toBe(1);
    expect(await app.window("pet")).toMatchObject({ x: first.x, y: first.y });

    // The right button does nothing; the next left click, which hides the panel, is the second
    // command the page sends.
    await f.display.pointer.click(centre.x, centre.y, 3);
    await f.display.pointer.click(centre.x, centre.y, 1);
    await waitFor(async () => !(await panelMapped(app)), {
      message: "the panel to hide after a click",
    });
    expect(await commands()).toEqual(["toggle_pet_panel", "toggle_pet_panel"]);
    // No menu of the web view came up.
    expect((await app.windows()).filter((w) => w.mapped).map((w) => w.id)).toEqual([first.id]);

    // 5 px turns the press into a drag of the window; the window follows the pointer.
    const to = { x: centre.x - 200, y: centre.y - 150 };
    const path = [{ x: centre.x - 5, y: centre.y }];
    for (let i = 1; i <= 10; i++)
      path.push({
        x: centre.x - 5 + ((to.x - centre.x + 5) * i) / 10,
        y: centre.y + ((to.y - centre.y) * i) / 10,
      });
    await press(f.display, centre, path);
    const moved = await waitFor(
      async () => {
        const w = await app.window("pet");
        return w && w.x < first.x - 150 && w.y < first.y - 100 ? w : undefined;
      },
      { message: "the window to follow the drag" },
    );
    // The page saves where the window went.
    const saved = await waitFor(
      async () => {
        const pos = await app.pet.exec(
          () =>
            JSON.parse(localStorage.getItem("nubo_pos") ?? "null") as {
              x: number;
              y: number;
            } | null,
        );
        const now = (await app.window("pet"))!;
        return pos && pos.x === now.x && pos.y === now.y ? pos : undefined;
      },
      { message: "the position saved after the drag" },
    );
    expect(saved.x).toBeLessThan(first.x - 150);
    expect(await panelMapped(app)).toBe(false);
    expect(toggles(await commands())).toBe(2);
    console.log(
      `dragged from ${first.x},${first.y} to ${moved.x},${moved.y}; saved ${JSON.stringify(saved)}`,
    );

    // The next start puts the pet where it was left.
    const home = app.home;
    await app.quit();
    const again = await startNubo(f.display, { home, name: "pet-pointer-restart" });
    await petAt(again, saved, "the pet where it was left");
  });
});

describe("on a HiDPI screen", () => {
  let hidpi: Display | undefined;
  afterAll(() => hidpi?.stop());

  test("the first start lands at bottom centre in physical pixels", async () => {
    // 2880 × 1800 at ratio 2 is the same 1440 × 900 logical screen.
    hidpi = await startDisplay({ scale: 2, width: 2880, height: 1800 });
    const app = await startNubo(hidpi, { name: "pet-pointer-hidpi" });
    const w = await petAt(
      app,
      { x: 1280, y: 1240 },
      "the pet at bottom centre of the HiDPI screen",
    );
    expect({ width: w.width, height: w.height }).toEqual({ width: 320, height: 400 });
  });
});

// The pet under the window managers people run, driven as they drive it: GNOME's Wayland session
// (headless mutter with its Xwayland), where the program must choose GTK's X11 backend to place
// its windows, and openbox on X11; on both, the window manager's minimise and "show desktop" must
// not lose the pet, which the status-bar item's "显示宠物" brings back at its place.
import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import { rect } from "./desktop-support";
import { openPanel } from "./panel-support";
import {
  spawnNuboPlain,
  startDisplay,
  startMutterDisplay,
  startNubo,
  stopAllNubo,
  waitFor,
  type Display,
  type NuboApp,
} from "./harness";
import { Watcher } from "./tray-support";

const placedPet = (app: NuboApp, at = { x: 640, y: 620 }) =>
  waitFor(
    async () => {
      const w = await app.window("pet");
      return w?.mapped && w.x === at.x && w.y === at.y ? w : undefined;
    },
    { timeout: 20_000, message: `the pet window mapped at ${at.x}, ${at.y}` },
  );

const allowedActions = async (display: Display, id: number) =>
  (await display.x("xprop", ["-id", String(id), "_NET_WM_ALLOWED_ACTIONS"])).match(
    /_NET_WM_ACTION_\w+/g,
  ) ?? [];

/** The ways a window manager takes a window off the screen without the program asking. */
const losses: [string, (display: Display, id: number) => Promise<void>][] = [
  ["minimised", (display, id) => display.minimise(id)],
  ["the desktop shown", (display) => display.showDesktop(true)],
];

/** Loses the pet one way, then brings it back through the status-bar item. */
async function loseAndShow(
  display: Display,
  watcher: Watcher,
  app: NuboApp,
  lose: (display: Display, id: number) => Promise<void>,
) {
  const before = await placedPet(app);
  await lose(display, before.id);
  // A window manager that honours the pet's hints refuses to minimise it (mutter does): then the
  // pet stays where it is, and "显示宠物" must leave it so.
  const gone = await waitFor(
    async () => {
      const w = await app.window("pet");
      return !w?.mapped || (await display.windowState(w.id)).includes("_NET_WM_STATE_HIDDEN");
    },
    { timeout: 3000 },
  ).catch(() => false);
  if (!gone) expect(rect((await app.window("pet"))!)).toEqual(rect(before));
  await watcher.send("click 显示宠物");
  const after = await placedPet(app, before);
  expect(rect(after)).toEqual(rect(before));
  const state = await display.windowState(after.id);
  expect(state).toContain("_NET_WM_STATE_ABOVE");
  expect(state).not.toContain("_NET_WM_STATE_HIDDEN");
}

/** The window's _MOTIF_WM_HINTS functions, when it declares any. */
async function declaredFunctions(display: Display, id: number) {
  const out = await display.x("xprop", ["-id", String(id), "_MOTIF_WM_HINTS"]);
  const [flags, functions] = (/= (.*)$/m.exec(out)?.[1] ?? "").split(",").map((v) => Number(v));
  return flags & 1 ? functions : undefined;
}
const MWM_FUNC = { all: 1, minimize: 8, maximize: 16 };

// openbox reads the functions a window declares but keeps its own minimise and maximise buttons
// whatever they say; mutter drops them.
describe.each([
  ["GNOME's Wayland session (mutter with Xwayland)", () => startMutterDisplay(), true],
  ["openbox on X11", () => startDisplay(), false],
])("%s", (_name, start, honoursFunctions) => {
  let display: Display;
  let watcher: Watcher | undefined;
  beforeAll(async () => {
    display = await start();
  });
  afterEach(async () => {
    await stopAllNubo();
    await watcher?.stop();
    watcher = undefined;
    await display.showDesktop(false).catch(() => undefined);
  });
  afterAll(() => display?.stop());

  test("places the pet at its spot, keeps it above, declares it neither minimizable nor maximizable, and opens the panel above it", async () => {
    const app = await startNubo(display);
    const pet = await placedPet(app);
    expect(await display.windowState(pet.id)).toContain("_NET_WM_STATE_ABOVE");
    const functions = await declaredFunctions(display, pet.id);
    expect(functions).toBeDefined();
    expect(functions! & (MWM_FUNC.all | MWM_FUNC.minimize | MWM_FUNC.maximize)).toBe(0);
    const actions = await allowedActions(display, pet.id);
    expect(actions).toContain("_NET_WM_ACTION_MOVE");
    if (honoursFunctions) {
      expect(actions).not.toContain("_NET_WM_ACTION_MINIMIZE");
      expect(actions).not.toContain("_NET_WM_ACTION_MAXIMIZE_HORZ");
      expect(actions).not.toContain("_NET_WM_ACTION_MAXIMIZE_VERT");
    }

    await openPanel(app, display);
    const panel = (await app.window("panel"))!;
    expect(rect(panel)).toEqual({ x: 530, y: 92, width: 380, height: 520 });
    expect(await display.windowState(panel.id)).toContain("_NET_WM_STATE_ABOVE");
  });

  test.each(losses)(
    "a pet %s comes back with 显示宠物, at its place and above",
    async (_how, lose) => {
      watcher = await Watcher.start(display);
      const app = await startNubo(display);
      const w = watcher;
      await waitFor(() => w.items()[0], { timeout: 20_000, message: "the status-bar item" });
      await loseAndShow(display, watcher, app, lose);
    },
  );
});

describe("a Wayland session without any X11 display", () => {
  let display: Display;
  beforeAll(async () => {
    display = await startMutterDisplay();
  });
  afterAll(() => display?.stop());

  test("the program starts anyway and says once that the pet cannot place itself there", async () => {
    const run = await spawnNuboPlain(display, { env: { DISPLAY: "" } });
    let ended = false;
    void run.exited.then(() => (ended = true));
    try {
      await waitFor(() => run.stderr().includes("cannot place itself") || ended, {
        timeout: 20_000,
        message: "the program to say that the pet cannot place itself",
      });
      expect(ended, run.stderr()).toBe(false);
    } finally {
      await run.kill();
    }
    expect(run.stderr().match(/cannot place itself/g)).toHaveLength(1);
  });
});

// Helpers of the end-to-end tests that look at the program's windows on a desktop: where the
// window manager first maps them, a plain window standing below them that reports the clicks it
// gets, and rectangles.
import { startChild, waitFor, type Display, type Rect } from "./harness";
import { requireFile, x11ToolBin } from "./harness/paths";

const tool = () => requireFile(x11ToolBin, "the e2e X11 helper");
const toolEnv = (display: Display) => ({
  PATH: process.env.PATH ?? "/usr/bin:/bin",
  ...display.env,
});

export interface Mapped {
  id: number;
  pid: number;
  x: number;
  y: number;
}

/** Records every client window the window manager maps from now on, where it first shows. */
export async function watchMaps(display: Display) {
  const child = startChild("watch-maps", tool(), ["watch-maps"], { env: toolEnv(display) });
  const lines = () => child.stdout().split("\n");
  await waitFor(() => lines().includes("ready"), { message: "the map watcher" });
  return {
    maps(pid?: number): Mapped[] {
      return lines()
        .filter((l) => l.startsWith("map "))
        .map((l) => l.split(" ").slice(1).map(Number))
        .map(([id, p, x, y]) => ({ id, pid: p, x, y }))
        .filter((m) => pid === undefined || m.pid === pid);
    },
    stop: () => child.stop(1000),
  };
}

/** A plain window at `at` that prints every button press it receives. */
export async function clickCatcher(display: Display, at: Rect) {
  const child = startChild(
    "click-catcher",
    tool(),
    ["click-catcher", ...[at.x, at.y, at.width, at.height].map(String)],
    { env: toolEnv(display) },
  );
  const lines = () => child.stdout().split("\n");
  const id = await waitFor(
    () => {
      const ready = lines().find((l) => l.startsWith("ready "));
      return ready && Number(ready.split(" ")[1]);
    },
    { message: "the click catcher to show" },
  );
  return {
    id,
    presses: () =>
      lines()
        .filter((l) => l.startsWith("press "))
        .map((l) => l.split(" ").slice(1).map(Number))
        .map(([x, y]) => ({ x, y })),
    stop: () => child.stop(1000),
  };
}

export const overlaps = (a: Rect, b: Rect) =>
  a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

export const inside = (inner: Rect, outer: Rect) =>
  inner.x >= outer.x &&
  inner.y >= outer.y &&
  inner.x + inner.width <= outer.x + outer.width &&
  inner.y + inner.height <= outer.y + outer.height;

export const rect = (w: Rect): Rect => ({ x: w.x, y: w.y, width: w.width, height: w.height });

/** The monitors the X server reports (RandR), each with its place on the desktop. */
export async function monitorsOf(display: Display): Promise<Rect[]> {
  const out = await display.x("xrandr", ["--listmonitors"]);
  return [...out.matchAll(/ (\d+)\/\d+x(\d+)\/\d+\+(-?\d+)\+(-?\d+) /g)].map(
    ([, width, height, x, y]) => ({
      x: Number(x),
      y: Number(y),
      width: Number(width),
      height: Number(height),
    }),
  );
}

// A private X display for the tests: Xvfb, a solid root colour (so that transparency shows as a
// known colour), openbox, picom as the compositor, and a private D-Bus session bus. One display
// serves a whole test file; programs come and go on it.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { artifactPath, requireFile, x11ToolBin } from "./paths";
import { cropArgs, rgbPixels, type Pixels, type Rect } from "./pixels";
import { firstLine, run, runBytes, startChild, type Child } from "./proc";
import { delay, waitFor } from "./wait";

export interface DisplayOptions {
  /** GDK_SCALE given to programs started on this display (1 or 2; default 1). */
  scale?: number;
  /** Root colour behind all windows, "#rrggbb" (default "#3060a0"). */
  background?: string;
  /** Screen size in physical pixels (default 1440 × 900). */
  width?: number;
  height?: number;
}

export interface XWindow {
  id: number;
  /**
   * Position of the window's top-left corner on the screen, physical pixels; like the size, without
   * the shadow a window may draw around itself.
   */
  x: number;
  y: number;
  width: number;
  height: number;
  /** Mapped and viewable (shown). */
  mapped: boolean;
  /** WM_WINDOW_ROLE, "" when unset. */
  role: string;
  /** WM_CLASS instance and class, "" when unset. */
  wmClass: string[];
  title: string;
}

export interface Pointer {
  move(x: number, y: number): Promise<void>;
  down(button?: number): Promise<void>;
  up(button?: number): Promise<void>;
  /** Moves to (x, y) and clicks there. */
  click(x: number, y: number, button?: number): Promise<void>;
  /** Presses at `from`, moves in `steps` steps to `to`, releases there: a real X drag. */
  drag(from: { x: number; y: number }, to: { x: number; y: number }, steps?: number): Promise<void>;
}

export interface Keyboard {
  /** Types text into the focused window, as key presses. */
  type(text: string): Promise<void>;
  /** Presses key combinations in turn, e.g. key("ctrl+a", "BackSpace", "Return"). */
  key(...combos: string[]): Promise<void>;
}

export interface Display {
  /** ":N" */
  readonly name: string;
  readonly scale: number;
  readonly width: number;
  readonly height: number;
  /** Root colour as [r, g, b]. */
  readonly background: [number, number, number];
  readonly dbusAddress: string;
  /** The variables a program on this display needs (DISPLAY, DBUS_SESSION_BUS_ADDRESS, GDK_SCALE). */
  readonly env: Record<string, string>;
  /** A Wayland session (with Xwayland beside it) rather than a plain X11 one. */
  readonly wayland?: boolean;
  /** Runs an X client (xdotool, xprop, ...) against this display; resolves with its stdout. */
  x(cmd: string, args: string[]): Promise<string>;
  /** Top-level windows whose _NET_WM_PID is `pid` (GTK's hidden client-leader window excluded). */
  windowsOfPid(pid: number): Promise<XWindow[]>;
  /** Current geometry and state of a window; undefined once it is destroyed. */
  windowInfo(id: number): Promise<XWindow | undefined>;
  /** Screenshot of the whole screen (or a region of it) as PNG at <build>/test-artifacts/e2e/<name>. */
  screenshot(name: string, region?: Rect): Promise<string>;
  /** Pixels of the screen as it is now (RGB, physical pixels). */
  grab(region?: Rect): Promise<Pixels>;
  readonly pointer: Pointer;
  readonly keyboard: Keyboard;
  /** Sends a close request (WM_DELETE_WINDOW), as a window manager's close button does. */
  closeRequest(windowId: number): Promise<void>;
  /** Asks the window manager to minimise a window (ICCCM WM_CHANGE_STATE to iconic). */
  minimise(windowId: number): Promise<void>;
  /** The window manager's "show the desktop" mode, on or off (EWMH, as `wmctrl -k`). */
  showDesktop(on: boolean): Promise<void>;
  /** The window's _NET_WM_STATE atoms ("_NET_WM_STATE_ABOVE", "_NET_WM_STATE_HIDDEN", ...). */
  windowState(windowId: number): Promise<string[]>;
  /** Ends every process of the display (only those it started). */
  stop(): Promise<void>;
}

function parseColour(hex: string): [number, number, number] {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex);
  if (!m) throw new Error(`background must be #rrggbb, not ${hex}`);
  return [parseInt(m[1], 16), parseInt(m[2], 16), parseInt(m[3], 16)];
}

const num = (re: RegExp, text: string) => {
  const m = re.exec(text);
  return m ? Number(m[1]) : NaN;
};

/** What runs as plain X clients on a display: window queries and pointer and key input. */
export function xClientsOf(x: (cmd: string, args: string[]) => Promise<string>) {
  const windowInfo = async (id: number): Promise<XWindow | undefined> => {
    let geo: string;
    let props: string;
    try {
      geo = await x("xwininfo", ["-id", String(id)]);
      props = await x("xprop", [
        "-id",
        String(id),
        "WM_WINDOW_ROLE",
        "WM_CLASS",
        "_NET_WM_NAME",
        "WM_NAME",
        "_GTK_FRAME_EXTENTS",
      ]);
    } catch {
      return undefined; // destroyed
    }
    const str = (prop: string) => {
      const line = props.split("\n").find((l) => l.startsWith(prop + "("));
      return line ? [...line.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]) : [];
    };
    // A window that draws its own shadow says how wide it is (left, right, top, bottom): the
    // window the user sees lies inside that margin.
    const [left, right, top, bottom] = (
      /_GTK_FRAME_EXTENTS\(CARDINAL\) = (\d+), (\d+), (\d+), (\d+)/.exec(props)?.slice(1) ?? [
        0, 0, 0, 0,
      ]
    ).map(Number);
    return {
      id,
      x: num(/Absolute upper-left X:\s+(-?\d+)/, geo) + left,
      y: num(/Absolute upper-left Y:\s+(-?\d+)/, geo) + top,
      width: num(/Width:\s+(\d+)/, geo) - left - right,
      height: num(/Height:\s+(\d+)/, geo) - top - bottom,
      mapped: /Map State:\s+IsViewable/.test(geo),
      role: str("WM_WINDOW_ROLE")[0] ?? "",
      wmClass: str("WM_CLASS"),
      title: str("_NET_WM_NAME")[0] ?? str("WM_NAME")[0] ?? "",
    };
  };

  const xdotool = (...args: string[]) => x("xdotool", args).then(() => undefined);
  const pointer: Pointer = {
    // `mousemove --sync` waits for the pointer to move, which never happens when it is already
    // there: skip the move in that case.
    async move(px, py) {
      const [tx, ty] = [Math.round(px), Math.round(py)];
      const at = await x("xdotool", ["getmouselocation", "--shell"]);
      const cx = Number(/X=(-?\d+)/.exec(String(at))?.[1]);
      const cy = Number(/Y=(-?\d+)/.exec(String(at))?.[1]);
      if (cx === tx && cy === ty) return;
      await xdotool("mousemove", "--sync", String(tx), String(ty));
    },
    down: (b = 1) => xdotool("mousedown", String(b)),
    up: (b = 1) => xdotool("mouseup", String(b)),
    async click(px, py, b = 1) {
      await pointer.move(px, py);
      await xdotool("click", String(b));
    },
    async drag(from, to, steps = 10) {
      await pointer.move(from.x, from.y);
      await pointer.down();
      for (let i = 1; i <= steps; i++) {
        await pointer.move(
          from.x + ((to.x - from.x) * i) / steps,
          from.y + ((to.y - from.y) * i) / steps,
        );
        // Pointer motion is delivered as events; a short pause per step lets a window manager
        // or a page follow it like a hand would (this paces input, it synchronises nothing).
        await delay(15);
      }
      await pointer.up();
    },
  };

  const keyboard: Keyboard = {
    type: (text) => xdotool("type", "--delay", "20", "--", text),
    key: (...combos) => xdotool("key", "--delay", "20", ...combos),
  };

  return {
    windowInfo,
    pointer,
    keyboard,
    async windowsOfPid(pid: number) {
      let ids: number[];
      try {
        ids = (await x("xdotool", ["search", "--pid", String(pid)]))
          .split(/\s+/)
          .filter(Boolean)
          .map(Number);
      } catch {
        return []; // xdotool exits 1 when nothing matches
      }
      const out: XWindow[] = [];
      for (const id of ids.sort((a, b) => a - b)) {
        // GTK's client-leader window carries the pid too but is never a real window: it has
        // no window type.
        const type = await x("xprop", ["-id", String(id), "_NET_WM_WINDOW_TYPE"]).catch(() => "");
        if (!type.includes("_NET_WM_WINDOW_TYPE_")) continue;
        const info = await windowInfo(id);
        if (info) out.push(info);
      }
      return out;
    },
  };
}

/** Requests to the window manager, made as a pager or a panel makes them. */
export function windowManagerRequests(x: (cmd: string, args: string[]) => Promise<string>) {
  return {
    minimise: (id: number) => x("xdotool", ["windowminimize", String(id)]).then(() => undefined),
    showDesktop: (on: boolean) => x("wmctrl", ["-k", on ? "on" : "off"]).then(() => undefined),
    async windowState(id: number) {
      const out = await x("xprop", ["-id", String(id), "_NET_WM_STATE"]);
      return [...out.matchAll(/_NET_WM_STATE_\w+/g)].map((m) => m[0]);
    },
  };
}

export async function startDisplay(opts: DisplayOptions = {}): Promise<Display> {
  const scale = opts.scale ?? 1;
  const width = opts.width ?? 1440;
  const height = opts.height ?? 900;
  const backgroundHex = opts.background ?? "#3060a0";
  const background = parseColour(backgroundHex);
  requireFile(x11ToolBin, "the e2e X11 helper");

  const home = mkdtempSync(join(tmpdir(), "nubo-e2e-display-"));
  const children: Child[] = [];
  const baseEnv = { PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: home, LANG: "C.UTF-8" };
  let stopped = false;
  const stop = async () => {
    if (stopped) return;
    stopped = true;
    for (const c of [...children].reverse()) await c.stop(2000);
    rmSync(home, { recursive: true, force: true });
  };

  try {
    const xvfb = startChild(
      "Xvfb",
      "Xvfb",
      ["-displayfd", "3", "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp", "-noreset"],
      { stdio: ["ignore", "pipe", "pipe", "pipe"], env: baseEnv },
    );
    children.push(xvfb);
    const number = await firstLine(
      xvfb.proc.stdio[3] as NodeJS.ReadableStream,
      15_000,
      "Xvfb's display number",
    );
    const name = `:${number}`;
    const xEnv = { ...baseEnv, DISPLAY: name };
    const x = (cmd: string, args: string[]) => run(cmd, args, { env: xEnv });

    await x(x11ToolBin, ["root-colour", backgroundHex]);

    const bus = startChild(
      "dbus-daemon",
      "dbus-daemon",
      ["--session", "--nofork", "--nopidfile", "--print-address=1"],
      {
        env: xEnv,
      },
    );
    children.push(bus);
    const dbusAddress = await firstLine(bus.proc.stdout!, 10_000, "the D-Bus address");
    const env: Record<string, string> = { DISPLAY: name, DBUS_SESSION_BUS_ADDRESS: dbusAddress };
    if (scale !== 1) env.GDK_SCALE = String(scale);

    const wmEnv = { ...xEnv, DBUS_SESSION_BUS_ADDRESS: dbusAddress };
    children.push(startChild("openbox", "openbox", ["--sm-disable"], { env: wmEnv }));
    await waitFor(
      () => x("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"]).then((o) => o.includes("window id")),
      {
        timeout: 15_000,
        message: "openbox to manage the display",
      },
    );
    children.push(
      startChild("picom", "picom", ["--backend", "xrender", "--config", "/dev/null"], {
        env: wmEnv,
      }),
    );
    await waitFor(() => x(x11ToolBin, ["compositor"]).then(() => true), {
      timeout: 15_000,
      message: "picom to take the compositing selection",
    });

    const grab = async (region?: Rect) => {
      const r = region ?? { x: 0, y: 0, width, height };
      const rgb = await runBytes(
        "import",
        ["-silent", "-window", "root", ...cropArgs(r), "-depth", "8", "rgb:-"],
        xEnv,
      );
      return rgbPixels(rgb, r);
    };
    // The compositor paints the root colour once it has drawn its first frame.
    await waitFor(
      async () => {
        const p = await grab({ x: 0, y: 0, width: 4, height: 4 });
        return p.at(1, 1).join() === background.join();
      },
      { timeout: 15_000, message: `the compositor to paint the root colour ${backgroundHex}` },
    );

    const clients = xClientsOf(x);

    return {
      name,
      scale,
      width,
      height,
      background,
      dbusAddress,
      env,
      x,
      ...clients,
      async screenshot(fileName, region) {
        const path = artifactPath(fileName);
        const r = region ?? { x: 0, y: 0, width, height };
        await run("import", ["-silent", "-window", "root", ...cropArgs(r), path], { env: xEnv });
        return path;
      },
      grab,
      closeRequest: (id) => x(x11ToolBin, ["close", String(id)]).then(() => undefined),
      ...windowManagerRequests(x),
      stop,
    };
  } catch (e) {
    await stop();
    throw e;
  }
}

// A Wayland desktop as GNOME runs it, for the tests: GNOME's compositor mutter, headless with one
// virtual monitor or several, its Xwayland server for X11 clients, and a private D-Bus session bus. Programs
// started on it see a Wayland session (WAYLAND_DISPLAY, XDG_SESSION_TYPE=wayland) with an X11
// display beside it, as a user's GNOME session offers. There is no X11 root image to take
// screenshots from: tests read window geometry and state.
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { windowManagerRequests, xClientsOf, type Display } from "./display";
import { firstLine, run, startChild, type Child } from "./proc";
import { waitFor } from "./wait";

export interface MutterDisplay extends Display {
  /** The Wayland socket's path. */
  readonly waylandDisplay: string;
}

// mutter starts Xwayland only when the X11 socket folder is writable by all, as a desktop
// system creates it (mode 1777); a machine whose X servers all ran as root may have made it 0755.
function ensureX11SocketDir() {
  const dir = "/tmp/.X11-unix";
  mkdirSync(dir, { recursive: true, mode: 0o1777 });
  if ((statSync(dir).mode & 0o1777) !== 0o1777) chmodSync(dir, 0o1777);
}

let counter = 0;

/**
 * Starts headless mutter with Xwayland and one virtual monitor of `width` × `height`, or one per
 * entry of `monitors` (mutter lays them out side by side, in an order of its own; Xwayland gives
 * each an output, so X11 clients see them as separate monitors).
 */
export async function startMutterDisplay(
  opts: { width?: number; height?: number; monitors?: { width: number; height: number }[] } = {},
): Promise<MutterDisplay> {
  const monitors = opts.monitors ?? [{ width: opts.width ?? 1440, height: opts.height ?? 900 }];
  ensureX11SocketDir();
  const home = mkdtempSync(join(tmpdir(), "nubo-e2e-mutter-"));
  const runtime = join(home, "runtime");
  mkdirSync(runtime, { mode: 0o700 });
  const children: Child[] = [];
  let stopped = false;
  const stop = async () => {
    if (stopped) return;
    stopped = true;
    for (const c of [...children].reverse()) await c.stop(2000);
    rmSync(home, { recursive: true, force: true });
  };
  const baseEnv = {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    HOME: home,
    LANG: "C.UTF-8",
    XDG_RUNTIME_DIR: runtime,
  };

  try {
    const bus = startChild(
      "dbus-daemon",
      "dbus-daemon",
      ["--session", "--nofork", "--nopidfile", "--print-address=1"],
      { env: baseEnv },
    );
    children.push(bus);
    const dbusAddress = await firstLine(bus.proc.stdout!, 10_000, "the D-Bus address");
    const socket = `nubo-e2e-${process.pid}-${++counter}`;
    const mutter = startChild(
      "mutter",
      "mutter",
      [
        "--wayland",
        "--headless",
        ...monitors.flatMap((m) => ["--virtual-monitor", `${m.width}x${m.height}`]),
        "--wayland-display",
        socket,
      ],
      { env: { ...baseEnv, DBUS_SESSION_BUS_ADDRESS: dbusAddress } },
    );
    children.push(mutter);
    const name = await waitFor(() => /Using public X11 display (:\d+)/.exec(mutter.output())?.[1], {
      timeout: 30_000,
      message: "mutter to start Xwayland",
    });
    const xauthority = await waitFor(
      () => {
        const file = readdirSync(runtime).find((f) => f.startsWith(".mutter-Xwaylandauth."));
        return file && join(runtime, file);
      },
      { message: "mutter's Xauthority file" },
    );
    const xEnv = { ...baseEnv, DISPLAY: name, XAUTHORITY: xauthority };
    const x = (cmd: string, args: string[]) => run(cmd, args, { env: xEnv });
    await waitFor(
      () => x("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"]).then((o) => o.includes("window id")),
      { timeout: 30_000, message: "mutter to manage the X11 display" },
    );
    // The desktop spans all monitors.
    const root = await x("xwininfo", ["-root"]);
    const width = Number(/Width: (\d+)/.exec(root)?.[1]);
    const height = Number(/Height: (\d+)/.exec(root)?.[1]);
    const waylandDisplay = join(runtime, socket);
    const clients = xClientsOf(x);
    const noImage = () => {
      throw new Error("a headless mutter display has no X11 root image to grab");
    };
    return {
      name,
      scale: 1,
      width,
      height,
      background: [0, 0, 0],
      dbusAddress,
      waylandDisplay,
      env: {
        DISPLAY: name,
        XAUTHORITY: xauthority,
        // As a session sets them: the socket's name, in the session's runtime folder (the web
        // engine's sandbox looks for it there).
        XDG_RUNTIME_DIR: runtime,
        WAYLAND_DISPLAY: socket,
        XDG_SESSION_TYPE: "wayland",
        DBUS_SESSION_BUS_ADDRESS: dbusAddress,
      },
      wayland: true,
      x,
      ...clients,
      screenshot: noImage,
      grab: noImage,
      closeRequest: noImage,
      ...windowManagerRequests(x),
      stop,
    };
  } catch (e) {
    await stop();
    throw e;
  }
}

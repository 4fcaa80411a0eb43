// Starting the real program on a test display.
//
// With automation (the default) the test build `nubo-automation` is started by WebKitWebDriver,
// which then drives its two web views: `app.pet` and `app.panel` run scripts in the pet page
// ("/") and the panel page ("/panel"). Without automation the shipped `nubo` runs as it would for
// a user (no views to drive, but windows, screenshots and exit status work the same).
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { constants, tmpdir } from "node:os";
import { join } from "node:path";
import { expect } from "vitest";
import type { Display, XWindow } from "./display";
import { acquireProgramLock, LOCK_FILE } from "./lock";
import { appId, artifactPath, nuboAutomationBin, nuboBin, requireFile } from "./paths";
import type { Rect } from "./pixels";
import {
  descendants,
  dieWithParent,
  endedByThemselves,
  exePath,
  freePort,
  isAlive,
  run,
  signalAll,
  startChild,
  waitGone,
  type Child,
  type Exit,
} from "./proc";
import { waitFor } from "./wait";
import { WebDriver, WebDriverError } from "./webdriver";

export type Label = "pet" | "panel";
/** The program's instance lock: fixed, so runs of the program must never overlap. */
export const INSTANCE_PORT = 59421;
/** The two pages and the path each window loads. */
export const PAGE_PATHS: Record<Label, string> = { pet: "/", panel: "/panel" };

type Fn = (...args: any[]) => unknown;

/** One web view of the running program. */
export interface View {
  readonly label: Label;
  /** The WebDriver window handle of this view. */
  readonly handle: string;
  /**
   * Runs a script in the page and returns its (JSON-serialisable) result; a returned promise is
   * awaited. `script` is either a function, which must be self-contained (it is sent as source
   * text: no closures, no imports), called with `args`; or a function body as text, which sees
   * the args as `arguments`. A page exception rejects with its message.
   */
  exec<R = unknown>(
    script: string | ((...args: any[]) => R),
    ...args: unknown[]
  ): Promise<Awaited<R>>;
  /** Like exec, for callback style: the script's last argument is the function that returns. */
  execAsync<R = unknown>(script: string | Fn, ...args: unknown[]): Promise<R>;
  /** Like exec, inside the page's frame number `frame` (0 is the first <iframe>). */
  execInFrame<R = unknown>(
    frame: number,
    script: string | ((...args: any[]) => R),
    ...args: unknown[]
  ): Promise<Awaited<R>>;
  /** Calls a native command through the page's bridge, as the page would. */
  invoke<R = unknown>(cmd: string, args?: Record<string, unknown>): Promise<R>;
  /** Calls a platform service operation through the page's bridge, as the page would. */
  callService<R = unknown>(service: string, op: string, args?: Record<string, unknown>): Promise<R>;
}

export interface StartOptions {
  /** HOME of the program; a fresh empty folder unless given (reuse one to test a restart). */
  home?: string;
  /** Extra environment variables (they override the harness's). */
  env?: Record<string, string>;
  /** Extra command-line arguments. */
  args?: string[];
  /** Start the automation build under WebKitWebDriver (default true). */
  automation?: boolean;
  /** Names the log artefact (default: the current test's name). */
  name?: string;
}

export interface NuboApp {
  readonly display: Display;
  /** Process id of the program itself. */
  readonly pid: number;
  readonly home: string;
  /** The per-user data folder (XDG data dir + application id): key-value store files live here. */
  readonly dataDir: string;
  /** The environment the program runs with. */
  readonly env: Record<string, string>;
  readonly pet: View;
  readonly panel: View;
  /** The program's X window for a label; undefined while it does not exist (or after it was destroyed). */
  window(label: Label): Promise<XWindow | undefined>;
  /** All X top-level windows of the program. */
  windows(): Promise<XWindow[]>;
  /** Screenshot of the screen or a region to <build>/test-artifacts/e2e/<name>. */
  screenshot(name: string, region?: Rect): Promise<string>;
  alive(): boolean;
  /** What the program and the driver wrote to stdout and stderr so far. */
  output(): string;
  /** Ends the WebDriver session and the program (SIGTERM, then SIGKILL); frees the lock. */
  quit(): Promise<void>;
  /** Waits for the program to end by itself; gives its exit status and frees the lock. */
  waitForExit(opts?: { timeout?: number }): Promise<Exit>;
  /** Sends a signal (default SIGKILL, like a crash) to the program; waits until it is gone and frees the lock. */
  kill(signal?: NodeJS.Signals): Promise<Exit>;
}

const running = new Set<NuboApp>();
const tempHomes: string[] = [];
process.on("exit", () => {
  for (const h of tempHomes) rmSync(h, { recursive: true, force: true });
});

/** A fresh empty HOME, removed when the test process ends. */
export function freshHome(): string {
  const home = mkdtempSync(join(tmpdir(), "nubo-e2e-home-"));
  tempHomes.push(home);
  return home;
}

/** Stops every program still running (put it in afterEach). */
export async function stopAllNubo(): Promise<void> {
  for (const app of [...running]) await app.quit();
}

/**
 * The environment of a program under test: nothing from the developer's own session, a private
 * HOME with XDG folders inside it, and the display's variables.
 */
export function programEnv(
  display: Display,
  home: string,
  extra: Record<string, string> = {},
): Record<string, string> {
  const xdg = {
    XDG_DATA_HOME: join(home, ".local", "share"),
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_CACHE_HOME: join(home, ".cache"),
    XDG_STATE_HOME: join(home, ".local", "state"),
    XDG_RUNTIME_DIR: join(home, ".runtime"),
  };
  for (const dir of Object.values(xdg)) mkdirSync(dir, { recursive: true, mode: 0o700 });
  return {
    PATH: process.env.PATH ?? "/usr/local/bin:/usr/bin:/bin",
    LANG: "C.UTF-8",
    HOME: home,
    ...xdg,
    // A plain X11 display; a Wayland session leaves the choice of backend to the program.
    ...(display.wayland ? {} : { GDK_BACKEND: "x11" }),
    // No accessibility bus: it would start helper processes on the test bus that outlive us.
    NO_AT_BRIDGE: "1",
    ...display.env,
    ...extra,
  };
}

let runCounter = 0;
function logName(opts: { name?: string }): string {
  const test = (() => {
    try {
      return expect.getState().currentTestName;
    } catch {
      return undefined;
    }
  })();
  const base = (opts.name ?? test ?? "nubo").replace(/[^\w.-]+/g, "_").slice(0, 80);
  return `logs/${base}-${++runCounter}.log`;
}

// Runs the program and records its exit status in a file: under WebKitWebDriver the program is
// not our child, so its status could not be read otherwise.
const WRAPPER = 'st=$1; shift; "$@"; echo $? > "$st.tmp"; mv "$st.tmp" "$st"';

/** The driver's "browser" command line: the wrapper, and the program bound to die with it. */
function browserCommand(
  statusFile: string,
  bin: string,
  args: string[],
): { binary: string; args: string[] } {
  const [shell, shellArgs] = dieWithParent("/bin/sh", ["-c", WRAPPER, "nubo-run", statusFile]);
  const [program, programArgs] = dieWithParent(bin, args);
  return { binary: shell, args: [...shellArgs, program, ...programArgs] };
}

const instancePortTaken = () =>
  new Promise<boolean>((resolve) => {
    const sock = connect(INSTANCE_PORT, "127.0.0.1");
    sock.once("connect", () => (sock.destroy(), resolve(true)));
    sock.once("error", () => resolve(false));
  });

/**
 * Fails, and says who, when something outside the program lock holds the instance port (after a
 * short grace for a program that is still ending) instead of letting the start time out.
 */
export async function expectInstancePortFree(): Promise<void> {
  if (await waitFor(async () => !(await instancePortTaken()), { timeout: 5000 }).catch(() => false))
    return;
  const who = await run("ss", ["-ltnpH", `sport = :${INSTANCE_PORT}`]).catch(() => "");
  throw new Error(
    `127.0.0.1:${INSTANCE_PORT} is held outside ${LOCK_FILE} (a program left running, or started without the lock): ${who.trim()}`,
  );
}

function decodeStatus(n: number): Exit {
  if (n > 128) {
    const sig = Object.entries(constants.signals).find(([, v]) => v === n - 128);
    if (sig) return { code: null, signal: sig[0] as NodeJS.Signals };
  }
  return { code: n, signal: null };
}

function makeView(wd: WebDriver | null, label: Label, handle: string): View {
  const driver = () => {
    if (!wd)
      throw new Error(
        `app.${label}: the program runs without automation; start it with automation: true`,
      );
    return wd;
  };
  const body = (script: string | Fn) =>
    typeof script === "string" ? script : `return (${script.toString()}).apply(null, arguments);`;
  const run = async <R>(p: Promise<unknown>): Promise<R> => {
    try {
      return (await p) as R;
    } catch (e) {
      // A script error carries the page's own message (e.g. the native rejection text).
      if (e instanceof WebDriverError && e.error === "javascript error") throw new Error(e.message);
      throw e;
    }
  };
  const post = (message: unknown) =>
    run<never>(
      driver().execute(
        handle,
        `const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.nubo;
         if (!h) throw new Error("no native bridge in this page");
         return h.postMessage(Object.assign({}, arguments[0], { key: window.__nuboBridgeKey })).catch((e) => {
           throw new Error(e instanceof Error ? e.message : String(e));
         });`,
        [message],
      ),
    );
  return {
    label,
    handle,
    exec: (script, ...args) => run(driver().execute(handle, body(script), args)),
    execAsync: (script, ...args) =>
      run(
        driver().executeAsync(
          handle,
          typeof script === "string" ? script : `(${script.toString()}).apply(null, arguments);`,
          args,
        ),
      ),
    execInFrame: (frame, script, ...args) =>
      run(driver().executeInFrame(handle, frame, body(script), args)),
    invoke: (cmd, args = {}) => post({ cmd, args }),
    callService: (service, op, args = {}) => post({ service, op, args }),
  };
}

/** Starts the program on `display` (holding the global program lock until it has ended). */
export async function startNubo(display: Display, opts: StartOptions = {}): Promise<NuboApp> {
  const automation = opts.automation ?? true;
  const bin = requireFile(
    automation ? nuboAutomationBin : nuboBin,
    automation ? "nubo-automation" : "nubo",
  );
  const release = await acquireProgramLock();
  try {
    if (![...running].some((a) => a.alive())) await expectInstancePortFree();
  } catch (e) {
    release();
    throw e;
  }
  const home = opts.home ?? freshHome();
  const env = programEnv(display, home, opts.env);
  const runDir = mkdtempSync(join(tmpdir(), "nubo-e2e-run-"));
  const statusFile = join(runDir, "exit-status");
  const log = logName(opts);

  let driver: Child | null = null;
  let program: Child | null = null; // set when the program is our own child (no automation)
  let wd: WebDriver | null = null;
  let pid = 0;
  let finished: Exit | null = null;

  const readStatus = (): Exit | null => {
    try {
      return decodeStatus(Number(readFileSync(statusFile, "utf8").trim()));
    } catch {
      return null;
    }
  };
  const output = () => (driver?.output() ?? "") + (program?.output() ?? "");

  let tornDown = false;
  const teardown = async () => {
    if (tornDown) return;
    tornDown = true;
    running.delete(app);
    try {
      if (pid && isAlive(pid)) {
        const pids = [pid, ...descendants(pid)];
        // The program first and alone, as a user's quit ends it; its web and network processes
        // then end by themselves, after writing what the pages stored (local storage). Only
        // those still there after that are told to go.
        signalAll([pid], "SIGTERM");
        await waitGone([pid], 5000);
        await endedByThemselves(pids, 10_000);
        signalAll(pids, "SIGTERM");
        await waitGone(pids, 3000);
      }
      await driver?.stop(2000);
      await program?.stop(2000);
    } finally {
      writeFileSync(artifactPath(log), output());
      rmSync(runDir, { recursive: true, force: true });
      release();
    }
  };

  const exitOf = async (timeout: number): Promise<Exit> => {
    if (program) return program.exited;
    await waitFor(() => !isAlive(pid), { timeout, message: "the program to end" });
    return waitFor(readStatus, { timeout: 5000, message: "the program's exit status" });
  };

  const views: Partial<Record<Label, View>> = {};
  const known: Partial<Record<Label, number>> = {};
  const windows = () => display.windowsOfPid(pid);
  // Labels X windows once: by WM_WINDOW_ROLE when the shell sets it, else by creation order (the
  // pet window is created first; the panel's X window may appear only when it is first shown).
  const window = async (label: Label) => {
    const list = await windows();
    const byRole = list.find((w) => w.role === label);
    if (byRole) return byRole;
    for (const w of list) {
      if (Object.values(known).includes(w.id)) continue;
      if (known.pet === undefined) known.pet = w.id;
      else if (known.panel === undefined) known.panel = w.id;
    }
    return list.find((w) => w.id === known[label]);
  };

  const app: NuboApp = {
    display,
    get pid() {
      return pid;
    },
    home,
    dataDir: join(env.XDG_DATA_HOME, appId),
    env,
    get pet() {
      return views.pet ?? makeView(null, "pet", "");
    },
    get panel() {
      return views.panel ?? makeView(null, "panel", "");
    },
    window,
    windows,
    screenshot: (name, region) => display.screenshot(name, region),
    alive: () => pid !== 0 && isAlive(pid),
    output,
    async quit() {
      // Not by ending the WebDriver session: the driver then kills the program outright, and the
      // pages' local-storage writes of the last half second are lost (the next start of a test
      // that signed in just before found itself signed out).
      await teardown();
    },
    async waitForExit({ timeout = 10_000 } = {}) {
      if (finished) return finished;
      try {
        finished = await exitOf(timeout);
        return finished;
      } finally {
        await teardown();
      }
    },
    async kill(signal = "SIGKILL") {
      if (finished) return finished;
      try {
        signalAll([pid], signal);
        finished = await exitOf(10_000);
        return finished;
      } finally {
        await teardown();
      }
    },
  };
  running.add(app);

  try {
    if (automation) {
      const port = await freePort();
      driver = startChild(
        "WebKitWebDriver",
        "WebKitWebDriver",
        [`--port=${port}`, "--host=127.0.0.1"],
        { env },
      );
      const url = `http://127.0.0.1:${port}`;
      await waitFor(
        () => WebDriver.request(url, "GET", "/status", undefined, 2000).then(() => true),
        {
          timeout: 15_000,
          message: "WebKitWebDriver to listen",
        },
      );
      wd = await WebDriver.newSession(url, {
        alwaysMatch: {
          "webkitgtk:browserOptions": {
            ...browserCommand(statusFile, bin, opts.args ?? []),
          },
        },
      });
      const real = realpathSync(bin);
      pid = await waitFor(() => descendants(driver!.pid).find((p) => exePath(p) === real), {
        timeout: 10_000,
        message: "the program's process",
      });
      await wd.setScriptTimeout(120_000);
      // Both views appear as window handles; which is which is told by the page each shows.
      await waitFor(
        async () => {
          for (const h of await wd!.windowHandles()) {
            if (Object.values(views).some((v) => v.handle === h)) continue;
            const path = await wd!.execute(h, "return location.pathname", []).catch(() => null);
            const label = (Object.keys(PAGE_PATHS) as Label[]).find((l) => PAGE_PATHS[l] === path);
            if (label) views[label] = makeView(wd, label, h);
          }
          return views.pet && views.panel;
        },
        { timeout: 30_000, interval: 100, message: "the pet and panel views to load their pages" },
      );
    } else {
      program = startChild("nubo", bin, opts.args ?? [], { env });
      pid = program.pid;
    }
    await waitFor(() => window("pet"), { timeout: 20_000, message: "the pet window to appear" });
    return app;
  } catch (e) {
    const out = output();
    await teardown();
    throw new Error(`${(e as Error).message}\n--- program output ---\n${out}`);
  }
}

export interface PlainRun {
  readonly pid: number;
  /** Settles when it has ended, with everything it wrote. */
  readonly exited: Promise<Exit & { stdout: string; stderr: string }>;
  /** What it wrote to stderr so far. */
  stderr(): string;
  kill(): Promise<void>;
}

/**
 * Runs the shipped `nubo` directly, as a user would (e.g. a second copy while one runs); `bin`
 * names another copy of it (an installed one). Holds the program lock while it runs (shared with a
 * program this test already started).
 */
export async function spawnNuboPlain(
  display: Display,
  opts: { home?: string; env?: Record<string, string>; args?: string[]; bin?: string } = {},
): Promise<PlainRun> {
  const bin = requireFile(opts.bin ?? nuboBin, "nubo");
  const release = await acquireProgramLock();
  let child: Child;
  try {
    child = startChild("nubo", bin, opts.args ?? [], {
      env: programEnv(display, opts.home ?? freshHome(), opts.env),
    });
  } catch (e) {
    release();
    throw e;
  }
  const exited = child.exited.then((x) => ({
    ...x,
    stdout: child.stdout(),
    stderr: child.stderr(),
  }));
  void exited.finally(release);
  return {
    pid: child.pid,
    exited,
    stderr: () => child.stderr(),
    kill: async () => void (await child.stop(2000)),
  };
}

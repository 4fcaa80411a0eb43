// Helpers of the panel's end-to-end tests: the local pet service the build talks to, the sign-in
// pages a phone or a browser would open, and the panel driven with the real pointer and keyboard.
import { spawn, type ChildProcess } from "node:child_process";
import {
  chmodSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  symlinkSync,
  writeFileSync,
} from "node:fs";
import { createServer, connect, type Socket } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll } from "vitest";
import {
  acquireProgramLock,
  buildDir,
  startDisplay,
  stopAllNubo,
  waitFor,
  type Display,
  type NuboApp,
} from "./harness";

/** The pet service origin compiled into this build (a plain-HTTP loopback origin in test builds). */
export const serviceOrigin: string = (() => {
  try {
    const cache = readFileSync(join(buildDir, "CMakeCache.txt"), "utf8");
    const m = /^NUBO_SERVICE_ORIGIN:[A-Z]+=(.*)$/m.exec(cache);
    if (m) return m[1].trim().replace(/\/+$/, "");
  } catch {
    /* the build's default below */
  }
  return "http://127.0.0.1:18790";
})();

export const originPort = Number(new URL(serviceOrigin).port || 80);

export const serverBin = join(buildDir, "servers", "nubo-server");

/** Whether the build's pet service is one this machine can run (a loopback HTTP origin). */
export const serviceIsLocal = /^http:\/\/127\.0\.0\.1:\d+$/.test(serviceOrigin);

export interface Service {
  readonly base: string;
  readonly dataDir: string;
  output(): string;
  /** Ends the service (SIGTERM) and waits until it is gone. */
  stop(): Promise<void>;
  /** Runs a query on the service's database (read-only use) and gives sqlite3's output lines. */
  query(sql: string): Promise<string[]>;
}

function run(cmd: string, args: string[]): Promise<string> {
  return new Promise((resolve, reject) => {
    const p = spawn(cmd, args, { stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    p.stdout.on("data", (d) => (out += d));
    p.stderr.on("data", (d) => (err += d));
    p.on("error", reject);
    p.on("exit", (code) =>
      code === 0 ? resolve(out) : reject(new Error(`${cmd} ended with ${code}: ${err}`)),
    );
  });
}

const started = new Set<ChildProcess>();
process.on("exit", () => {
  for (const p of started) p.kill("SIGKILL");
});

/**
 * Starts `nubo-server service` on the port of the compiled-in origin. The caller must hold the
 * program lock: the port is as fixed as the program's own.
 */
export interface ServiceOptions {
  dataDir?: string;
  qrLifetime?: number;
  /** Seconds the service keeps an unused client session (its default is half an hour). */
  sessionIdleSeconds?: number;
  port?: number;
  /** The origin clients reach it at through a forwarder on this machine (default: its own). */
  publicOrigin?: string;
  /** Added to the environment, e.g. a PATH with a stand-in language-model tool that writes replies. */
  env?: NodeJS.ProcessEnv;
}

export async function startService(opts: ServiceOptions = {}): Promise<Service> {
  const port = String(opts.port ?? 0);
  const dataDir = opts.dataDir ?? mkdtempSync(join(tmpdir(), "nubo-e2e-service-"));
  const args = ["service", "--port", port, "--data", dataDir];
  if (opts.qrLifetime) args.push("--qr-lifetime", String(opts.qrLifetime));
  if (opts.sessionIdleSeconds) args.push("--session-idle-seconds", String(opts.sessionIdleSeconds));
  // Behind a forwarder, its links (the sign-in QR code's picture) must name the forwarder's origin,
  // the one the program knows and lets pictures come from.
  if (opts.publicOrigin)
    args.push("--behind-proxy", "127.0.0.1", "--public-origin", opts.publicOrigin);
  const child = spawn(serverBin, args, {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, ...opts.env },
  });
  started.add(child);
  let output = "";
  let exited = false;
  const gone = new Promise<void>((resolve) =>
    child.on("exit", () => {
      exited = true;
      started.delete(child);
      resolve();
    }),
  );
  child.stdout!.on("data", (d) => (output += d));
  child.stderr!.on("data", (d) => (output += d));
  await waitFor(() => output.includes("listening on") || exited, {
    timeout: 15000,
    message: "the pet service to listen",
  });
  if (exited) throw new Error(`nubo-server service did not start: ${output}`);
  return {
    base: /listening on (http:\/\/[^/\s]+)/.exec(output)![1],
    dataDir,
    output: () => output,
    async stop() {
      if (!exited) child.kill("SIGTERM");
      await gone;
    },
    async query(sql: string) {
      const out = await run("sqlite3", ["-readonly", join(dataDir, "nubo-service.db"), sql]);
      return out.split("\n").filter((l) => l !== "");
    },
  };
}

export type LoginChoice = "new_empty" | "new_one" | "new_two" | `account:${number}`;

/**
 * Completes a sign-in attempt the way its page does: opens the confirmation page of a QR scene or
 * a Google session and submits the chosen account. Resolves with the page's answer text.
 */
export async function confirmLogin(
  kind: "qr" | "google",
  id: string,
  choice: LoginChoice,
  base = serviceOrigin,
): Promise<string> {
  const [path, field] = kind === "qr" ? ["/login/confirm", "scene"] : ["/login/google", "session"];
  const page = await (await fetch(`${base}${path}?${field}=${encodeURIComponent(id)}`)).text();
  const nonce = /name="nonce" value="([^"]*)"/.exec(page)?.[1];
  if (!nonce) throw new Error(`no sign-in form on the page: ${page}`);
  const res = await fetch(base + path, {
    method: "POST",
    headers: { "content-type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams({ [field]: id, nonce, choice }).toString(),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`sign-in page answered ${res.status}: ${text}`);
  return text;
}

export interface Forwarder {
  /** Where connections go (the current service's port). */
  target: number;
  /** Connections refused (opened and reset at once) while down. */
  readonly refused: number;
  /** From now on every connection is reset, as if the network were gone. */
  down(): void;
  up(): void;
  close(): Promise<void>;
}

/** Listens on the compiled-in origin's port and forwards to `port`; can play a network outage. */
export async function forwardOrigin(port = 0): Promise<Forwarder> {
  let target = port;
  let isDown = false;
  let refused = 0;
  const sockets = new Set<Socket>();
  const server = createServer((client) => {
    sockets.add(client);
    client.on("close", () => sockets.delete(client));
    if (isDown) {
      refused++;
      client.resetAndDestroy();
      return;
    }
    const upstream = connect(target, "127.0.0.1");
    sockets.add(upstream);
    upstream.on("close", () => sockets.delete(upstream));
    client.pipe(upstream).pipe(client);
    client.on("error", () => upstream.destroy());
    upstream.on("error", () => client.destroy());
  });
  // The port may still be held for a moment by the service of the previous test.
  await new Promise<void>((resolve, reject) => {
    server.once("error", (e) =>
      reject(new Error(`cannot listen on the service origin's port ${originPort}: ${e.message}`)),
    );
    server.listen(originPort, "127.0.0.1", () => resolve());
  });
  return {
    get target() {
      return target;
    },
    set target(p: number) {
      target = p;
    },
    get refused() {
      return refused;
    },
    down() {
      isDown = true;
      for (const s of sockets) s.destroy(); // kept-alive connections go too
    },
    up() {
      isDown = false;
    },
    close: () =>
      new Promise<void>((resolve) => {
        for (const s of sockets) s.destroy();
        server.close(() => resolve());
      }),
  };
}

/** A folder of stand-in programs to put first on the program's search path. */
export function fakeBin(programs: Record<string, string>): string {
  const dir = mkdtempSync(join(tmpdir(), "nubo-e2e-bin-"));
  for (const [name, script] of Object.entries(programs)) {
    const p = join(dir, name);
    writeFileSync(p, script);
    chmodSync(p, 0o755);
  }
  process.on("exit", () => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

/** Commands whose presence the tests decide, never taken from the machine. */
const DECIDED_BY_TESTS = new Set(["claude", "codex", "ollama", "nubo-server"]);

let systemCommandsDir: string | undefined;

/**
 * The machine's commands of /usr/local/bin, /usr/bin and /bin as links in one folder, without
 * those of DECIDED_BY_TESTS: a machine that has one of them installed runs the tests as one
 * without. Made once per test process.
 */
function systemCommands(): string {
  if (systemCommandsDir) return systemCommandsDir;
  const dir = mkdtempSync(join(tmpdir(), "nubo-e2e-system-bin-"));
  const seen = new Set<string>();
  for (const from of ["/usr/local/bin", "/usr/bin", "/bin"]) {
    let names: string[] = [];
    try {
      names = readdirSync(from);
    } catch {
      continue;
    }
    for (const name of names) {
      if (DECIDED_BY_TESTS.has(name) || seen.has(name)) continue;
      seen.add(name);
      symlinkSync(join(from, name), join(dir, name));
    }
  }
  process.on("exit", () => rmSync(dir, { recursive: true, force: true }));
  return (systemCommandsDir = dir);
}

/**
 * A search path with `dir` first, then the machine's commands without any real claude, codex,
 * ollama or nubo-server: which of those the program finds is what `dir` holds.
 */
export function pathWith(dir: string): string {
  return `${dir}:${systemCommands()}`;
}

// ---- the panel page

/** The panel's visible text. */
export const panelText = (app: NuboApp) =>
  app.panel.exec(() => document.getElementById("app")?.innerText ?? "");

/**
 * Waits until the panel's text contains `text` and returns the whole text. A time-out names what
 * the panel showed instead and ends with the program's last output.
 */
export async function panelShows(app: NuboApp, text: string, timeout = 20000): Promise<string> {
  let seen = "";
  try {
    return await waitFor(
      async () => {
        seen = await panelText(app);
        return seen.includes(text) ? seen : undefined;
      },
      { timeout, message: `the panel to show "${text}"` },
    );
  } catch (e) {
    throw new Error(
      `${(e as Error).message}; it showed ${JSON.stringify(seen.slice(0, 300))}\n` +
        `--- the program's last output ---\n${app.output().slice(-4000)}`,
    );
  }
}

/** The QR code the sign-in view shows: its scene id, size and whether the image loaded. */
export async function shownQr(app: NuboApp, notScene?: string) {
  return waitFor(
    async () => {
      const qr = await app.panel.exec(() => {
        const img = document.querySelector<HTMLImageElement>("img.np-qr");
        if (!img || !img.complete || img.naturalWidth === 0) return null;
        // The picture's own box, inside its 1px border.
        return {
          src: img.src,
          alt: img.alt,
          width: img.clientWidth,
          height: img.clientHeight,
          natural: img.naturalWidth,
        };
      });
      const scene = qr && /\/qr\/([0-9a-f]+)\.png$/.exec(qr.src)?.[1];
      return qr && scene && scene !== notScene ? { ...qr, scene } : undefined;
    },
    { timeout: 20000, message: "a QR code in the panel" },
  );
}

/** Screen position of the centre of the first element matching `selector` (optionally with `text`). */
async function centreOf(app: NuboApp, selector: string, text?: string) {
  const win = await waitFor(
    async () => {
      const w = await app.window("panel");
      return w?.mapped ? w : undefined;
    },
    { message: "the panel window to be shown" },
  );
  const rect = await waitFor(
    () =>
      app.panel.exec(
        (sel: string, t: string | null) => {
          const el = [...document.querySelectorAll<HTMLElement>(sel)].find(
            (e) => t === null || e.textContent?.trim() === t,
          );
          if (!el) return null;
          const r = el.getBoundingClientRect();
          return {
            x: r.left + r.width / 2,
            y: r.top + r.height / 2,
            scale: window.devicePixelRatio,
          };
        },
        selector,
        text ?? null,
      ),
    { message: `"${text ?? selector}" in the panel` },
  );
  return { x: Math.round(win.x + rect.x * rect.scale), y: Math.round(win.y + rect.y * rect.scale) };
}

let nudge = 1;

/**
 * Clicks an element of the panel with the real pointer and waits until the page has received the
 * click (under load the web view may take seconds to deliver it).
 */
export async function clickPanel(
  app: NuboApp,
  display: Display,
  selector: string,
  text?: string,
  opts: { awaitDelivery?: boolean } = {},
): Promise<void> {
  const before = await app.panel.exec(() => {
    const w = window as unknown as { __e2eClicks?: number };
    if (w.__e2eClicks === undefined) {
      w.__e2eClicks = 0;
      window.addEventListener("click", () => void w.__e2eClicks!++, true);
    }
    return w.__e2eClicks;
  });
  const p = await centreOf(app, selector, text);
  // Never ask the pointer to move to where it already is (xdotool's --sync would wait for ever).
  nudge = -nudge;
  await display.pointer.click(p.x + nudge, p.y);
  if (opts.awaitDelivery === false) return; // e.g. a click that ends the program
  await waitFor(
    () =>
      app.panel.exec(
        (n: number) => (window as unknown as { __e2eClicks: number }).__e2eClicks > n,
        before,
      ),
    {
      timeout: 30000,
      message: `the panel to receive the click on "${text ?? selector}"`,
    },
  );
}

/** Clicks the pet with the real pointer (the pet page opens or hides the panel). */
export async function clickPet(app: NuboApp, display: Display): Promise<void> {
  // The page places its window once at the end of its start: click where the pet ends up, once
  // the screen shows the window where the program put it.
  await waitFor(() => app.pet.exec(() => document.documentElement.dataset.started === "true"), {
    timeout: 30000,
    message: "the pet page to finish its start",
  });
  const pet = await waitFor(
    async () => {
      const w = await app.window("pet");
      if (!w?.mapped) return undefined;
      const at = await app.pet.callService<{ x: number; y: number }>("window", "outer_position");
      return at.x === w.x && at.y === w.y ? w : undefined;
    },
    { message: "the pet window in its place" },
  );
  await display.pointer.click(
    pet.x + Math.round(pet.width / 2),
    pet.y + Math.round(pet.height / 2),
  );
}

/**
 * Waits until the panel's page has finished its start: it loads only after the pet's first frame
 * (or the first click) and then restores the binding from the keyring and the service, which on a
 * loaded machine takes a while from the program's start. Its view is decided then.
 */
export async function panelStarted(app: NuboApp): Promise<void> {
  await waitFor(() => app.panel.exec(() => document.documentElement.dataset.started === "true"), {
    timeout: 60000,
    message: "the panel page to finish its start",
  });
}

/** Whether the pet window runs the real pet page (which turns a click into the panel toggle). */
const petPageIsReal = (app: NuboApp) =>
  app.pet.exec(() => !document.getElementById("pet-placeholder"));

/**
 * Shows the panel, unless it is shown already: a click on the pet, or, while the pet window shows
 * the placeholder page, the toggle the pet page would call with the pet window's geometry.
 */
export async function openPanel(app: NuboApp, display: Display): Promise<void> {
  if ((await app.window("panel"))?.mapped) return;
  if (await petPageIsReal(app)) {
    await clickPet(app, display);
  } else {
    const pet = (await app.window("pet"))!;
    const scale = await app.pet.exec(() => window.devicePixelRatio);
    await app.pet.invoke("toggle_pet_panel", {
      petX: pet.x,
      petY: pet.y,
      petW: pet.width,
      petH: pet.height,
      scale,
    });
  }
  await waitFor(async () => (await app.window("panel"))?.mapped, {
    message: "the panel to show after a click on the pet",
  });
}

/** The stored binding as the pages see it (the token is kept elsewhere and not returned). */
export const storedBinding = (app: NuboApp) =>
  app.panel.exec(() => {
    const text = localStorage.getItem("nubo_binding");
    return text ? (JSON.parse(text) as Record<string, unknown>) : null;
  });

/** Signs in through the QR code with a new account of the given kind and waits for the chat. */
export async function signIn(
  app: NuboApp,
  display: Display,
  choice: "new_one" = "new_one",
): Promise<Record<string, unknown>> {
  await openPanel(app, display);
  await confirmLogin("qr", (await shownQr(app)).scene, choice);
  await waitFor(() => app.panel.exec(() => !!document.querySelector(".np-chat")), {
    timeout: 15000,
    message: "the chat view after signing in",
  });
  return (await storedBinding(app))!;
}

/** The chat's bubbles, oldest first, as [role, text]; a cursor in an empty bubble shows as "▋". */
export const chatBubbles = (app: NuboApp) =>
  app.panel.exec(() =>
    [...document.querySelectorAll(".np-bubble")].map((b) => [
      b.classList.contains("np-bubble-user") ? "user" : "pet",
      b.textContent ?? "",
    ]),
  );

/** Types with the real keyboard into the focused window. */
export async function typeKeys(display: Display, text: string): Promise<void> {
  await display.x("xdotool", ["type", "--delay", "25", text]);
}

export async function pressKey(display: Display, key: string): Promise<void> {
  await display.x("xdotool", ["key", key]);
}

/** Sends a message with the real keyboard and waits until the pet's reply has settled; gives the bubbles. */
export async function sendMessage(app: NuboApp, display: Display, text: string, timeout = 30000) {
  await clickPanel(app, display, "textarea.np-input");
  await typeKeys(display, text);
  await pressKey(display, "Return");
  return waitFor(
    async () => {
      // One look at the page: the bubbles and whether a message is still on its way.
      const { bubbles: b, busy } = await app.panel.exec(() => ({
        bubbles: [...document.querySelectorAll(".np-bubble")].map((e) => [
          e.classList.contains("np-bubble-user") ? "user" : "pet",
          e.textContent ?? "",
        ]),
        busy: document.querySelector<HTMLTextAreaElement>("textarea.np-input")!.disabled,
      }));
      return !busy && b[b.length - 1]?.[0] === "pet" && b[b.length - 2]?.[1] === text
        ? b
        : undefined;
    },
    { timeout, message: `the reply to "${text}"` },
  );
}

export interface PanelFile {
  readonly display: Display;
  /** The compiled-in origin's port, forwarded to the current test's service; can play an outage. */
  readonly net: Forwarder;
  /** The running pet service of the current test, stopped after it. */
  service: Service | undefined;
  /** Work to undo after the current test (run last first, after the program has ended). */
  cleanups: (() => unknown)[];
  /** Starts a pet service on a free port and points the origin's port at it. */
  startService(opts?: Omit<ServiceOptions, "port">): Promise<Service>;
}

/**
 * The set-up every panel test file shares: the program lock for the whole file, one display, the
 * compiled-in service origin's port held by a forwarder for the whole file (services come and go
 * behind it on free ports, so no test waits for a port to be let go), and after each test the
 * program, whatever the test started, and the service ended.
 */
export function panelFile(): PanelFile {
  let release: () => void = () => undefined;
  const ctx = {
    display: undefined as unknown as Display,
    net: undefined as unknown as Forwarder,
    service: undefined as Service | undefined,
    cleanups: [] as (() => unknown)[],
    async startService(opts: Omit<ServiceOptions, "port"> = {}) {
      const svc = await startService({ ...opts, publicOrigin: serviceOrigin });
      ctx.net.target = Number(new URL(svc.base).port);
      ctx.net.up();
      ctx.service = svc;
      return svc;
    },
  };
  beforeAll(async () => {
    // Other runs of the program (other suites, benchmarks) may hold the lock for minutes.
    release = await acquireProgramLock(900_000);
    ctx.net = await forwardOrigin();
    ctx.display = await startDisplay();
  }, 960_000);
  afterEach(async () => {
    await stopAllNubo();
    for (const undo of ctx.cleanups.splice(0).reverse()) await undo();
    await ctx.service?.stop();
    ctx.service = undefined;
    ctx.net.up();
  });
  afterAll(async () => {
    await ctx.display?.stop();
    await ctx.net?.close();
    release();
  });
  return ctx;
}

function changedPixels(a: Buffer, b: Buffer): number {
  if (a.length !== b.length) return Infinity;
  let n = 0;
  for (let i = 0; i < a.length; i += 3)
    if (a[i] !== b[i] || a[i + 1] !== b[i + 1] || a[i + 2] !== b[i + 2]) n++;
  return n;
}

/**
 * Saves a screenshot of the panel once the screen shows what the page holds: the web view paints
 * a changed page a moment after its DOM changed, so wait until the window shows the panel's white
 * and some dark text on it.
 */
export async function panelScreenshot(
  app: NuboApp,
  display: Display,
  name: string,
): Promise<string> {
  const win = (await app.window("panel"))!;
  const region = { x: win.x, y: win.y, width: win.width, height: win.height };
  // The page renders two frames of what it holds now; the screen then shows it once it holds still
  // (a screen that still shows the previous view passes the white-and-text test as well). A spinner
  // or a blinking cursor may go on moving: still means fewer than 1000 pixels changed.
  await app.panel.exec(
    () =>
      new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))),
  );
  let previous: Buffer | undefined;
  await waitFor(
    async () => {
      const px = await display.grab(region);
      const still = previous !== undefined && changedPixels(previous, px.data) < 1000;
      previous = px.data;
      return (
        still &&
        px.count(([r, g, b]) => r + g + b === 765) > 20000 &&
        px.count(([r, g, b]) => r + g + b < 200) > 50
      );
    },
    {
      timeout: 30000,
      message: `the panel to be painted for ${name}`,
    },
  );
  return app.screenshot(name, region);
}

// The native shell as a user meets it: one running copy, the two windows as the window table
// creates them, a transparent pet window, a panel that refuses to close, and what the pages store
// surviving a restart.
import { randomUUID } from "node:crypto";
import { readFileSync } from "node:fs";
import { createServer, connect } from "node:net";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import {
  acquireProgramLock,
  delay,
  displayFile,
  expectInstancePortFree,
  INSTANCE_PORT,
  near,
  spawnNuboPlain,
  startDisplay,
  startNubo,
  stopAllNubo,
  waitFor,
  type Display,
  type NuboApp,
  type PlainRun,
  type XWindow,
} from "./harness";

// The blocks decide how long their programs live.
const f = displayFile({ programsPerTest: false });

const mappedWindow = (app: NuboApp, label: "pet" | "panel") =>
  waitFor(
    async () => {
      const w = await app.window(label);
      return w?.mapped ? w : undefined;
    },
    { message: `the ${label} window to be shown` },
  );

/** The window and a margin of 40 pixels around it, kept within the screen. */
const around = (w: XWindow) => {
  const x = Math.max(0, w.x - 40);
  const y = Math.max(0, w.y - 40);
  return {
    x,
    y,
    width: Math.min(f.display.width, w.x + w.width + 40) - x,
    height: Math.min(f.display.height, w.y + w.height + 40) - y,
  };
};

const hidden = async (app: NuboApp, label: "pet" | "panel") => !(await app.window(label))?.mapped;

/**
 * Checks, on a screenshot, that the pet window is composited with its page over what lies behind:
 * the page has drawn something, and where it draws nothing (the window's corners) the display's
 * background shows: not black (no compositor or no alpha) and not white (an opaque page or window).
 */
async function expectTransparentPet(d: Display, app: NuboApp, shot: string) {
  const pet = await mappedWindow(app, "pet");
  const region = { x: pet.x, y: pet.y, width: pet.width, height: pet.height };
  const pixels = await waitFor(
    async () => {
      const p = await d.grab(region);
      return p.count((c) => !near(c, d.background)) > 0 ? p : undefined;
    },
    { message: "the pet page to draw" },
  );
  await app.screenshot(shot, around(pet));
  const patch = 8 * d.scale;
  for (const [cx, cy] of [
    [pet.width - patch, 0],
    [0, pet.height - patch],
    [pet.width - patch, pet.height - patch],
  ]) {
    for (let dy = 0; dy < patch; dy++)
      for (let dx = 0; dx < patch; dx++) {
        const c = pixels.at(cx + dx, cy + dy);
        expect(
          near(c, d.background),
          `pixel (${cx + dx}, ${cy + dy}) of the pet window is ${c}`,
        ).toBe(true);
      }
  }
}

/** Waits at most `ms` for a second copy to end; a copy still running then is a failure. */
async function endedWithin(run: PlainRun, ms: number) {
  const result = await Promise.race([run.exited, delay(ms).then(() => null)]);
  if (!result) await run.kill();
  return result;
}

describe("a started program", () => {
  let app: NuboApp;
  beforeAll(async () => {
    app = await startNubo(f.display, { name: "started-program" });
  });
  afterAll(() => app?.quit());

  test("shows the pet window at its place in the window table and keeps the panel hidden", async () => {
    const pet = await mappedWindow(app, "pet");
    expect({ width: pet.width, height: pet.height }).toEqual({ width: 160, height: 200 });
    // The pet page may place the window itself once it has loaded (bottom centre or a stored
    // place); the placeholder page never does, so there the table's place must hold.
    const placeholder = await app.pet.exec(() => !!document.getElementById("pet-placeholder"));
    if (placeholder) expect({ x: pet.x, y: pet.y }).toEqual({ x: 100, y: 100 });

    // The panel's page is loaded although its window is hidden.
    expect(await app.panel.exec(() => location.pathname)).toBe("/panel");
    expect(await app.panel.callService("window", "is_visible")).toBe(false);
    expect(await hidden(app, "panel")).toBe(true);
  });

  test("lets what lies behind show through the pet window's transparent pixels", async () => {
    await expectTransparentPet(f.display, app, "shell-pet-transparent.png");
  });

  test("makes a second copy end at once with status 0, silently, without reacting itself", async () => {
    const before = await app.window("pet");
    const second = await spawnNuboPlain(f.display, { home: app.home });
    const result = await endedWithin(second, 1000);
    expect(result, "the second copy was still running after 1 s").not.toBeNull();
    expect(result).toMatchObject({ code: 0, signal: null, stdout: "", stderr: "" });

    expect(app.alive()).toBe(true);
    expect(await app.window("pet")).toEqual(before);
    expect(await hidden(app, "panel")).toBe(true);
  });

  test("never answers a connection to its instance port", async () => {
    const sock = connect(INSTANCE_PORT, "127.0.0.1");
    const seen: string[] = [];
    sock.on("connect", () => seen.push("connect"));
    sock.on("data", (d) => seen.push(`data ${d.toString("hex")}`));
    sock.on("end", () => seen.push("end"));
    sock.on("close", () => seen.push("close"));
    sock.on("error", (e) => seen.push(`error ${e.message}`));
    try {
      // The operating system completes the handshake and queues the connection...
      await waitFor(() => seen.length > 0, { message: "the connection attempt to settle" });
      expect(seen).toEqual(["connect"]);
      sock.write("hello\n");
      // ...and nobody ever takes it: no byte, no close during a short observation window.
      await delay(1000);
      expect(seen).toEqual(["connect"]);
      expect(app.alive()).toBe(true);
    } finally {
      sock.destroy();
    }
  });
});

describe("each with a program of its own", () => {
  afterEach(() => stopAllNubo());

  test("another program on the instance port does not keep the pet from starting", async () => {
    // Holding the program lock: no copy of the program runs meanwhile, the port must be free.
    const release = await acquireProgramLock();
    const squatter = createServer();
    try {
      await expectInstancePortFree();
      await new Promise<void>((resolve, reject) => {
        squatter.once("error", reject);
        squatter.listen(INSTANCE_PORT, "127.0.0.1", resolve);
      });
      const run = await spawnNuboPlain(f.display);
      try {
        await waitFor(async () => (await f.display.windowsOfPid(run.pid)).length > 0, {
          message: "the pet's windows beside the program on the instance port",
        });
        const ended = await Promise.race([run.exited, delay(500).then(() => null)]);
        expect(ended, "nubo ended").toBeNull();
      } finally {
        await run.kill();
      }
    } finally {
      await new Promise((r) => squatter.close(r));
      release();
    }
  });

  test("a close request hides the panel; the program and the panel's page stay", async () => {
    const app = await startNubo(f.display);
    await app.panel.exec(() => {
      (window as unknown as { __e2eMark: number }).__e2eMark = 42;
    });
    await app.panel.callService("window", "show");
    const panel = await mappedWindow(app, "panel");

    await f.display.closeRequest(panel.id);
    await waitFor(() => hidden(app, "panel"), {
      message: "the panel to hide after a close request",
    });
    expect(app.alive()).toBe(true);
    expect(await app.panel.callService("window", "is_visible")).toBe(false);
    // Hidden, not destroyed or reloaded: the page still holds what it held.
    expect(await app.panel.exec(() => (window as unknown as { __e2eMark: number }).__e2eMark)).toBe(
      42,
    );

    // A close request while it is hidden changes nothing.
    await f.display.closeRequest(panel.id);
    await app.panel.exec(() => 0); // a round trip through the program after the request
    expect(await hidden(app, "panel")).toBe(true);
    expect(app.alive()).toBe(true);

    // And it can be shown again.
    await app.panel.callService("window", "show");
    await mappedWindow(app, "panel");
  });

  test("a close request destroys the pet window; the program keeps running", async () => {
    const app = await startNubo(f.display);
    const pet = await mappedWindow(app, "pet");
    await f.display.closeRequest(pet.id);
    await waitFor(async () => (await app.window("pet")) === undefined, {
      message: "the pet window to be destroyed",
    });
    expect(app.alive()).toBe(true);
    expect(await app.panel.exec(() => location.pathname)).toBe("/panel");
  });

  test("pages share local storage, and it survives a restart", async () => {
    const first = await startNubo(f.display, { name: "storage-first-run" });
    const fromPet = randomUUID();
    const fromPanel = randomUUID();
    const setItem = (key: string, value: string) => localStorage.setItem(key, value);
    const getItem = (key: string) => localStorage.getItem(key);

    await first.pet.exec(setItem, "nubo_e2e_from_pet", fromPet);
    await first.panel.exec(setItem, "nubo_e2e_from_panel", fromPanel);
    expect(await first.panel.exec(getItem, "nubo_e2e_from_pet")).toBe(fromPet);
    expect(await first.pet.exec(getItem, "nubo_e2e_from_panel")).toBe(fromPanel);
    // Killed right after the writes, as a crash or a power loss would end it.
    await first.kill("SIGKILL");

    const second = await startNubo(f.display, { home: first.home, name: "storage-second-run" });
    for (const view of [second.pet, second.panel]) {
      expect(await view.exec(getItem, "nubo_e2e_from_pet"), `${view.label} after restart`).toBe(
        fromPet,
      );
      expect(await view.exec(getItem, "nubo_e2e_from_panel"), `${view.label} after restart`).toBe(
        fromPanel,
      );
    }
  });

  test('"device.json" is kept in the data folder and read again after a restart', async () => {
    const first = await startNubo(f.display, { name: "device-first-run" });
    const deviceId = randomUUID();
    const store = { name: "device.json" };
    await first.panel.callService("store", "load", store);
    await first.panel.callService("store", "set", { ...store, key: "device_id", value: deviceId });
    await first.panel.callService("store", "save", store);
    const file = JSON.parse(readFileSync(join(first.dataDir, "device.json"), "utf8"));
    expect(file).toMatchObject({ device_id: deviceId });
    await first.quit();

    const second = await startNubo(f.display, { home: first.home, name: "device-second-run" });
    await second.pet.callService("store", "load", store);
    expect(await second.pet.callService("store", "get", { ...store, key: "device_id" })).toBe(
      deviceId,
    );
  });

  test("at scale 2 the pet window has the table's logical place and size in physical pixels, and stays transparent", async () => {
    const hidpi = await startDisplay({ scale: 2 });
    try {
      const app = await startNubo(hidpi);
      const pet = await mappedWindow(app, "pet");
      expect({ width: pet.width, height: pet.height }).toEqual({ width: 320, height: 400 });
      if (await app.pet.exec(() => !!document.getElementById("pet-placeholder")))
        expect({ x: pet.x, y: pet.y }).toEqual({ x: 200, y: 200 });
      expect(await app.pet.callService("window", "scale_factor")).toBe(2);
      await expectTransparentPet(hidpi, app, "shell-pet-scale2.png");
    } finally {
      await stopAllNubo();
      await hidpi.stop();
    }
  });
});

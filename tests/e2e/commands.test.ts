// The native commands as the pages call them, in the real program on a HiDPI display
// (GDK_SCALE=2): the panel placed beside the pet and hidden again, the pet moved at its fixed
// logical size, the probes, and quitting.
import { writeFileSync } from "node:fs";
import { createServer, type Server } from "node:net";
import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import {
  artifactPath,
  displayFile,
  startNubo,
  stopAllNubo,
  waitFor,
  type NuboApp,
} from "./harness";

// Large enough that the worked example (a pet at y 1500, a 1040-pixel panel) fits on screen; one
// program serves the tests of "one program".
const f = displayFile({ scale: 2, width: 2400, height: 2200, programsPerTest: false });

const windowAt = (
  app: NuboApp,
  label: "pet" | "panel",
  want: { x: number; y: number; width: number; height: number },
) =>
  waitFor(
    async () => {
      const w = await app.window(label);
      return w?.mapped &&
        w.x === want.x &&
        w.y === want.y &&
        w.width === want.width &&
        w.height === want.height
        ? w
        : undefined;
    },
    { message: `the ${label} window at ${JSON.stringify(want)}` },
  );

const hiddenPanel = (app: NuboApp) =>
  waitFor(async () => !(await app.window("panel"))?.mapped, { message: "the panel to hide" });

// The worked example: scale 2, pet at (1000, 1500) with size 320 x 400.
const EXAMPLE = { petX: 1000, petY: 1500, petW: 320, petH: 400, scale: 2 };

describe("one program", () => {
  let app: NuboApp;
  beforeAll(async () => {
    app = await startNubo(f.display, { name: "commands" });
  });
  afterAll(() => app?.quit());

  test("toggle_pet_panel shows the panel above the pet at its physical size, a second call hides it", async () => {
    expect(await app.pet.invoke("toggle_pet_panel", EXAMPLE)).toBeNull();
    await windowAt(app, "panel", { x: 780, y: 444, width: 760, height: 1040 });
    await app.screenshot("commands-panel-above-pet.png");

    expect(await app.pet.invoke("toggle_pet_panel", EXAMPLE)).toBeNull();
    await hiddenPanel(app);

    // A third click shows it again, this time below a pet near the top.
    expect(await app.pet.invoke("toggle_pet_panel", { ...EXAMPLE, petY: 300 })).toBeNull();
    await windowAt(app, "panel", { x: 780, y: 300 + 400 + 16, width: 760, height: 1040 });
    expect(await app.panel.invoke("close_pet_panel")).toBeNull();
    await hiddenPanel(app);
  });

  test("an argument error names the argument and the command and changes nothing", async () => {
    await expect(
      app.pet.invoke("toggle_pet_panel", { ...EXAMPLE, scale: undefined }),
    ).rejects.toThrow(/`scale`.*`toggle_pet_panel`/);
    await expect(app.pet.invoke("move_pet_window", { x: 10.5, y: 0 })).rejects.toThrow(
      /`x`.*`move_pet_window`/,
    );
    await expect(app.panel.invoke("check_local_server", { port: 65536 })).rejects.toThrow(
      /`port`.*`check_local_server`/,
    );
    await expect(app.pet.invoke("Toggle_pet_panel", EXAMPLE)).rejects.toThrow();
    // Still hidden, and the next click shows it: the failed calls left the state alone.
    expect(await app.panel.callService("window", "is_visible")).toBe(false);
    await app.pet.invoke("toggle_pet_panel", EXAMPLE);
    await windowAt(app, "panel", { x: 780, y: 444, width: 760, height: 1040 });
    await app.pet.invoke("toggle_pet_panel", EXAMPLE);
    await hiddenPanel(app);
  });

  test("move_pet_window moves the pet and keeps it 160 x 200 logical pixels", async () => {
    // The pet page may place its window once at start; each move is checked after it is made.
    // Even positions: with GDK_SCALE=2 GTK positions windows in logical pixels, so an odd physical
    // coordinate cannot be reached on this backend.
    for (const [x, y] of [
      [400, 300],
      [1234, 776],
    ]) {
      await waitFor(
        async () => {
          expect(await app.pet.invoke("move_pet_window", { x, y })).toBeNull();
          const w = await app.window("pet");
          return w && w.x === x && w.y === y && w.width === 320 && w.height === 400;
        },
        { message: `the pet window at (${x}, ${y}), 320 x 400 physical` },
      );
    }
  });

  test("check_local_server sees a listener on 127.0.0.1 and not a closed port", async () => {
    const server: Server = createServer((s) => s.destroy());
    await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
    const port = (server.address() as { port: number }).port;
    try {
      expect(await app.panel.invoke("check_local_server", { port })).toBe(true);
    } finally {
      await new Promise((r) => server.close(r));
    }
    expect(await app.panel.invoke("check_local_server", { port })).toBe(false);
    expect(await app.panel.invoke("check_local_server", { port: 0 })).toBe(false);
  });

  test("detect_local_llm answers the tools found on the program's search path", async () => {
    const found = await app.panel.invoke<string[]>("detect_local_llm");
    expect(Array.isArray(found)).toBe(true);
    // Whatever this machine has, the answer keeps the fixed order and holds no other names.
    const order = ["claude", "codex", "ollama"];
    expect(found.every((n) => order.includes(n))).toBe(true);
    expect([...found].sort((a, b) => order.indexOf(a) - order.indexOf(b))).toEqual(found);
  });

  test("a thousand toggles in a row all answer null and leave the panel hidden", async () => {
    const { times, totalMs } = await app.pet.exec(async (args: Record<string, number>) => {
      const h = (window as any).webkit.messageHandlers.nubo;
      const key = (window as any).__nuboBridgeKey;
      const out: number[] = [];
      const start = performance.now();
      for (let i = 0; i < 1000; i++) {
        const t0 = performance.now();
        const answer = await h.postMessage({ cmd: "toggle_pet_panel", args, key });
        out.push(performance.now() - t0);
        if (answer !== null) throw new Error(`call ${i} answered ${JSON.stringify(answer)}`);
      }
      return { times: out, totalMs: performance.now() - start };
    }, EXAMPLE);
    expect(times).toHaveLength(1000);
    await hiddenPanel(app);
    expect(await app.panel.callService("window", "is_visible")).toBe(false);
    // The answer time as the page sees it, kept as an artefact (the budget is checked in bench/).
    const sorted = [...times].sort((a, b) => a - b);
    const summary = {
      calls: 1000,
      medianMs: sorted[499],
      p99Ms: sorted[989],
      maxMs: sorted[999],
      meanMs: totalMs / 1000,
    };
    writeFileSync(
      artifactPath("toggle_pet_panel-answer-times.json"),
      JSON.stringify(summary, null, 2) + "\n",
    );
  });
});

describe("quitting", () => {
  afterEach(() => stopAllNubo());

  test("quit_app ends the program with status 0, with the panel open", async () => {
    const app = await startNubo(f.display);
    await app.pet.invoke("toggle_pet_panel", EXAMPLE);
    await windowAt(app, "panel", { x: 780, y: 444, width: 760, height: 1040 });
    // The page may not get the answer before the process ends.
    void app.panel.invoke("quit_app").catch(() => undefined);
    expect(await app.waitForExit()).toEqual({ code: 0, signal: null });
  });
});

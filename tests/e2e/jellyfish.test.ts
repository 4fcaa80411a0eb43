// The jellyfish as the user sees it: the real program's pet window on a composited display, first
// with no pet bound (idle, neutral, the default accent), then following a bound pet that talks,
// is excited and wears a coral accent. Both pictures stay as artefacts. A second run measures the
// script's own cost of one frame inside the real web view.
import { writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { build, type Rollup } from "vite";
import { describe, expect, test } from "vitest";
import { artifactPath, run, startNubo, waitFor } from "./harness";
import { shoot } from "./pet-support";
import { panelFile, serviceIsLocal } from "./panel-support";
import { connect, signInByQr } from "../interop/helpers";

const f = panelFile();

const CORAL = "#ffb3a7";

describe.skipIf(!serviceIsLocal)("the jellyfish in the pet window", () => {
  test("idle and neutral in the default accent, then talking, excited and coral: drawn over a transparent window", async () => {
    const app = await startNubo(f.display, { name: "jellyfish" });
    // No pet bound: the page draws its default jellyfish (idle, neutral, "#92ecff").
    await waitFor(async () => (await shoot(app, "jellyfish-probe.png")).look.drawn > 0.9, {
      timeout: 20000,
      message: "the jellyfish drawn in the pet window",
    });
    const idle = await shoot(app, "jellyfish-idle-neutral.png");
    expect(idle.look.drawn).toBeGreaterThan(0.9);
    // The window is larger than the canvas; all of that margin must show the desktop through it.
    expect(idle.look.outsideTotal).toBeGreaterThan(0);
    expect(idle.look.strayOutside).toBe(0);
    // Cyan light over a blue desktop: blue dominates red.
    expect(idle.look.redOverBlue).toBeLessThan(-30);

    // Bind a pet whose state is talk / excited in coral, with no message so the bubble stays away.
    const svc = await f.startService();
    const mcp = await connect(`${svc.base}/mcp`, "e2e-jellyfish");
    f.cleanups.push(() => mcp.close());
    const signed = await signInByQr({ origin: svc.base, call: mcp.call }, "new_one");
    const pet = signed.pets[0];
    const appearance = JSON.stringify({ ...pet.appearance, color: CORAL }).replace(/'/g, "''");
    await run("sqlite3", [
      join(svc.dataDir, "nubo-service.db"),
      `UPDATE pets SET activity='talk', mood='excited', message=NULL, appearance='${appearance}', ` +
        `effect_until=${Date.now() + 600_000} WHERE id=${pet.id}`,
    ]);
    await app.pet.callService("secret", "set", { key: "nubo_token", value: signed.token });
    await app.pet.exec(
      (binding: string) => localStorage.setItem("nubo_binding", binding),
      JSON.stringify({
        active_pet_id: pet.id,
        active_pet: { ...pet, appearance: { ...pet.appearance, color: CORAL } },
      }),
    );
    await app.pet.callService("events", "emit", { event: "binding-updated", payload: {} });

    await waitFor(
      async () =>
        (await shoot(app, "jellyfish-probe.png")).look.redOverBlue > idle.look.redOverBlue + 40,
      {
        timeout: 20000,
        message: "the bell to take the coral accent",
      },
    );
    const talk = await shoot(app, "jellyfish-talk-excited.png");
    expect(talk.look.drawn).toBeGreaterThan(0.9);
    expect(talk.look.strayOutside).toBe(0);
    // The hue follows the accent: the bell turns from blue-cyan towards red.
    expect(talk.look.redOverBlue).toBeGreaterThan(idle.look.redOverBlue + 40);
    expect(talk.win).toEqual(idle.win);
    console.log(
      `jellyfish screenshots: ${idle.path} ${JSON.stringify(idle.look)}; ${talk.path} ${JSON.stringify(talk.look)}`,
    );
  });
});

const RENDERER = new URL("../../pages/pet/jellyfish/index.ts", import.meta.url).pathname;
const FRAMES = 1200;
const WARM_UP = 60;

/** The renderer module as one script, as the pages build compiles it. */
async function bundleRenderer(): Promise<string> {
  const out = await build({
    configFile: false,
    logLevel: "warn",
    build: {
      write: false,
      minify: true,
      target: "es2022",
      lib: {
        entry: RENDERER,
        name: "NuboJellyfishUnderTest",
        formats: ["iife"],
        fileName: () => "jellyfish.js",
      },
    },
  });
  const chunk = (Array.isArray(out) ? out[0] : (out as Rollup.RollupOutput)).output[0];
  return (chunk as Rollup.OutputChunk).code;
}

interface FrameCost {
  frames: number;
  ratio: number;
  resolutionMs: number;
  perFrameMs: number[];
  batchMeanMs: number;
  drawnAlpha: number;
  userAgent: string;
}

test("the script's own time to draw one frame in the real web view", async () => {
  const code = await bundleRenderer();
  const app = await startNubo(f.display, { name: "jellyfish-cost" });
  await app.pet.exec(
    `${code}\nwindow.__nuboJellyfishUnderTest = NuboJellyfishUnderTest; return true;`,
  );

  // One drawFrame per animation frame, on a canvas of the page's size and pixel ratio beside the
  // page's own (which keeps animating, as it does all day), then the same frames back to back.
  // The run outlasts a script call, so it leaves its result in the page and the test polls for it.
  await app.pet.exec(
    (frames: number, warmUp: number) => {
      const J = (window as any).__nuboJellyfishUnderTest;
      const ratio = window.devicePixelRatio || 1;
      const canvas = document.createElement("canvas");
      canvas.width = Math.round(J.CANVAS_WIDTH * ratio);
      canvas.height = Math.round(J.CANVAS_HEIGHT * ratio);
      canvas.style.cssText =
        "position:absolute;left:0;top:0;width:150px;height:184px;pointer-events:none";
      document.body.appendChild(canvas);
      const ctx = canvas.getContext("2d")!;
      // As the pet page draws: glow thrown from layers.
      const env = {
        ratio,
        windows: /windows/i.test(navigator.userAgent),
        layeredGlow: true,
        createCanvas: (w: number, h: number) => {
          const c = document.createElement("canvas");
          c.width = w;
          c.height = h;
          return c;
        },
      };
      const inputs = { activity: "idle", mood: "neutral", accentColor: "#92ecff" };
      const motion = { tilt: 0, swayBoost: 0 };

      // The clock's step: the smallest non-zero difference between successive readings.
      let resolution = Infinity;
      let prev = performance.now();
      const until = prev + 200;
      for (let now = prev; now < until; now = performance.now()) {
        if (now > prev) {
          resolution = Math.min(resolution, now - prev);
          prev = now;
        }
      }

      const w = window as any;
      w.__jellyfishFrames = 0;
      w.__jellyfishCost = null;
      {
        const perFrame: number[] = [];
        let n = 0;
        const step = (time: number) => {
          const t0 = performance.now();
          J.drawFrame(ctx, time / 1000, inputs, motion, env);
          const t1 = performance.now();
          if (n++ >= warmUp) perFrame.push(t1 - t0);
          w.__jellyfishFrames = n;
          if (perFrame.length < frames) {
            requestAnimationFrame(step);
            return;
          }
          const b0 = performance.now();
          for (let i = 0; i < frames; i++) J.drawFrame(ctx, i / 48, inputs, motion, env);
          const batchMean = (performance.now() - b0) / frames;
          const centre = ctx.getImageData(Math.round(75 * ratio), Math.round(68 * ratio), 1, 1)
            .data[3];
          canvas.remove();
          w.__jellyfishCost = {
            frames: perFrame.length,
            ratio,
            resolutionMs: resolution,
            perFrameMs: perFrame,
            batchMeanMs: batchMean,
            drawnAlpha: centre,
            userAgent: navigator.userAgent,
          };
        };
        requestAnimationFrame(step);
      }
      return true;
    },
    FRAMES,
    WARM_UP,
  );
  const cost = (await waitFor(() => app.pet.exec(() => (window as any).__jellyfishCost), {
    timeout: 240_000,
    interval: 1000,
    message: "the measured frames",
  })) as FrameCost;

  expect(cost.frames).toBeGreaterThanOrEqual(1000);
  // The frames drew something: the bell's centre is not transparent.
  expect(cost.drawnAlpha).toBeGreaterThan(0);
  const sorted = [...cost.perFrameMs].sort((a, b) => a - b);
  const quantile = (q: number) =>
    sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
  const report = {
    frames: cost.frames,
    canvas: { width: 150, height: 184, devicePixelRatio: cost.ratio },
    clockResolutionMs: cost.resolutionMs,
    medianMs: quantile(0.5),
    p99Ms: quantile(0.99),
    meanMs: cost.perFrameMs.reduce((a, b) => a + b, 0) / cost.frames,
    maxMs: sorted[sorted.length - 1],
    backToBackMeanMs: cost.batchMeanMs,
    userAgent: cost.userAgent,
    uptime: (await run("uptime", [])).toString().trim(),
    loadavg: loadavg(),
  };
  const path = artifactPath("jellyfish-frame-cost.json");
  writeFileSync(path, JSON.stringify(report, null, 2) + "\n");
  console.log(`jellyfish frame cost (${path}): ${JSON.stringify(report)}`);
});

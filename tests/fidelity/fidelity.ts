// The fidelity check shared by both engines' tests: the table of frames, the in-page script that
// scores them (page.ts, bundled as the pages build compiles it) and the tolerances.
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { build, type Rollup } from "vite";
import type { Frame, FrameScore } from "./page";

export type { Frame, FrameScore };

/** Global the bundle leaves in the page. */
export const GLOBAL = "NuboFidelity";

export async function bundle(): Promise<string> {
  const out = await build({
    configFile: false,
    logLevel: "warn",
    build: {
      write: false,
      minify: false,
      target: "es2022",
      lib: {
        entry: new URL("./page.ts", import.meta.url).pathname,
        name: GLOBAL,
        formats: ["iife"],
        fileName: () => "fidelity.js",
      },
    },
  });
  const chunk = (Array.isArray(out) ? out[0] : (out as Rollup.RollupOutput)).output[0];
  return (chunk as Rollup.OutputChunk).code;
}

const ACTIVITIES = ["idle", "walk", "think", "talk"];
const MOODS = ["neutral", "happy", "grumpy", "sleepy", "excited"];
// The pet page's default, the renderer's default, the embeddable page's default, a warm one.
const ACCENTS = ["#92ecff", "#c8f6ff", "#a7f4cf", "#ffb3a7"];
const TILTS = [0, 0.3, -0.3, 0.12, -0.07];

/**
 * 48 frames at each pixel ratio, each drawn with layered glow (the desktop pet) and with live
 * shadows (the embeddable page): every activity with every mood, the four accents, a spread of
 * times over the first minute (the slowest motion has a period of about 14 s), the sway boost at
 * rest and at its ceiling, and tilts up to the clamp either way. The talking state is the "talk"
 * activity, shown with each mood.
 */
export function frames(): Frame[] {
  const out: Frame[] = [];
  for (const layeredGlow of [true, false]) {
    for (const ratio of [1, 2]) {
      for (let i = 0; i < 48; i++) {
        out.push({
          layeredGlow,
          ratio,
          activity: ACTIVITIES[i % 4],
          mood: MOODS[i % 5],
          accentColor: ACCENTS[Math.floor(i / 4) % 4],
          t: Math.round((0.7 + i * 1.283 + ratio * 0.311) * 1000) / 1000,
          swayBoost: (i >> 1) % 2 === 0 ? 0 : 1.6,
          tilt: TILTS[Math.floor(i / 3) % 5],
          ambientParticles: true,
        });
      }
    }
  }
  return out;
}

export const TOLERANCE = {
  mean: 0.75,
  p999: 10,
  max: 24,
  particleMax: 6,
  particleMean: 1,
} as const;

export interface Scored {
  frame: Frame;
  score: FrameScore;
}

/** Every way a frame misses the tolerance, in words; empty when all frames pass. */
export function misses(scored: Scored[]): string[] {
  const out: string[] = [];
  for (const { frame, score } of scored) {
    const name = `${frame.layeredGlow ? "layered" : "live"} ${frame.activity}/${frame.mood}/${frame.accentColor} t=${frame.t} boost=${frame.swayBoost} tilt=${frame.tilt} ratio=${frame.ratio}`;
    for (const key of Object.keys(TOLERANCE) as (keyof typeof TOLERANCE)[]) {
      if (score[key] > TOLERANCE[key])
        out.push(`${name}: ${key} ${score[key].toFixed(2)} > ${TOLERANCE[key]}`);
    }
    // The oracle must have drawn the jellyfish at all, or two blank canvases would pass.
    if (score.drawn < 0.2) out.push(`${name}: the oracle drew only ${score.drawn} of the canvas`);
  }
  return out;
}

/** The worst figure of each kind over the table, per pixel ratio. */
export function summary(scored: Scored[]): Record<string, Record<string, number>> {
  const out: Record<string, Record<string, number>> = {};
  for (const { frame, score } of scored) {
    const row = (out[`${frame.layeredGlow ? "layered" : "live"} glow, ratio ${frame.ratio}`] ??= {
      frames: 0,
      meanOfMeans: 0,
      worstMean: 0,
      worstP999: 0,
      worstMax: 0,
      worstParticleMean: 0,
      worstParticleMax: 0,
    });
    row.frames++;
    row.meanOfMeans += score.mean;
    row.worstMean = Math.max(row.worstMean, score.mean);
    row.worstP999 = Math.max(row.worstP999, score.p999);
    row.worstMax = Math.max(row.worstMax, score.max);
    row.worstParticleMean = Math.max(row.worstParticleMean, score.particleMean);
    row.worstParticleMax = Math.max(row.worstParticleMax, score.particleMax);
  }
  for (const row of Object.values(out)) {
    row.meanOfMeans /= row.frames;
    for (const k of Object.keys(row)) row[k] = Math.round(row[k] * 1000) / 1000;
  }
  return out;
}

/** The frames of the side-by-side picture (layered glow): two at ratio 1, a busy one at 2. */
export function pictureFrames(): Frame[] {
  const all = frames();
  return [all[0], all[11], all[48 + 19]];
}

export function writeArtifact(path: string, data: string | Buffer): string {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, data);
  return path;
}

export function artifactDir(): string {
  return join(process.env.NUBO_BUILD_DIR ?? "build", "test-artifacts", "fidelity");
}

export function png(dataUrl: string): Buffer {
  return Buffer.from(dataUrl.replace(/^data:image\/png;base64,/, ""), "base64");
}

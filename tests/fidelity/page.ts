// Runs inside the browser under test (bundled into one script by bundle.ts): draws a frame with
// the oracle and with the shipped renderer, each with particles on and off, on canvases of the
// frame's pixel ratio, and measures how far apart they are on premultiplied RGBA levels.
import { drawFrame, type FrameEnv } from "../../pages/pet/jellyfish";
import { drawReference, type ReferenceFrame } from "./reference";

/** A frame, and whether the shipped renderer throws its glow from layers (the desktop pet page). */
export type Frame = ReferenceFrame & { layeredGlow: boolean };

export interface FrameScore {
  /** |shipped − oracle| over every channel of every pixel, levels of 255. */
  mean: number;
  p999: number;
  max: number;
  /** The particles alone: |(shipped on − off) − (oracle on − off)| where either differs. */
  particleMean: number;
  particleMax: number;
  particlePixels: number;
  /** Share of pixels the oracle draws at all: a blank pair of canvases must not pass. */
  drawn: number;
}

function canvas(ratio: number): HTMLCanvasElement {
  const c = document.createElement("canvas");
  c.width = Math.round(150 * ratio);
  c.height = Math.round(184 * ratio);
  return c;
}

function makeCanvas(width: number, height: number): HTMLCanvasElement {
  const c = document.createElement("canvas");
  c.width = width;
  c.height = height;
  return c;
}

/** Premultiplied levels (0..255, unrounded) of what is on the canvas. */
function premultiplied(c: HTMLCanvasElement): Float32Array {
  const d = c.getContext("2d")!.getImageData(0, 0, c.width, c.height).data;
  const out = new Float32Array(d.length);
  for (let i = 0; i < d.length; i += 4) {
    const a = d[i + 3] / 255;
    out[i] = d[i] * a;
    out[i + 1] = d[i + 1] * a;
    out[i + 2] = d[i + 2] * a;
    out[i + 3] = d[i + 3];
  }
  return out;
}

function render(f: Frame, particles: boolean, shipped: boolean): Float32Array {
  const c = canvas(f.ratio);
  const ctx = c.getContext("2d")!;
  const frame = { ...f, ambientParticles: particles };
  if (shipped) {
    // The shipped renderer as the pet page drives it: the page's canvas maker, no Windows agent.
    const env: FrameEnv = {
      ratio: f.ratio,
      windows: false,
      createCanvas: makeCanvas,
      layeredGlow: f.layeredGlow,
    };
    drawFrame(
      ctx,
      f.t,
      {
        activity: f.activity,
        mood: f.mood,
        accentColor: f.accentColor,
        ambientParticles: particles,
      },
      { tilt: f.tilt, swayBoost: f.swayBoost },
      env,
    );
  } else {
    drawReference(ctx, frame);
  }
  return premultiplied(c);
}

export function score(f: Frame): FrameScore {
  const refOn = render(f, true, false);
  const shipOn = render(f, true, true);
  const refOff = render(f, false, false);
  const shipOff = render(f, false, true);

  // Differences binned at 1/16 of a level for the percentile.
  const BINS = 16;
  const hist = new Uint32Array(256 * BINS + 1);
  let sum = 0;
  let max = 0;
  for (let i = 0; i < refOn.length; i++) {
    const d = Math.abs(shipOn[i] - refOn[i]);
    sum += d;
    if (d > max) max = d;
    hist[Math.min(hist.length - 1, Math.floor(d * BINS))]++;
  }
  const rank = Math.ceil(0.999 * refOn.length);
  let seen = 0;
  let p999 = 0;
  for (let b = 0; b < hist.length; b++) {
    seen += hist[b];
    if (seen >= rank) {
      p999 = (b + 1) / BINS;
      break;
    }
  }

  let pSum = 0;
  let pMax = 0;
  let pPixels = 0;
  let drawn = 0;
  for (let i = 0; i < refOn.length; i += 4) {
    if (refOn[i + 3] > 0) drawn++;
    let either = false;
    for (let k = 0; k < 4; k++) {
      if (shipOn[i + k] !== shipOff[i + k] || refOn[i + k] !== refOff[i + k]) either = true;
    }
    if (!either) continue;
    pPixels++;
    for (let k = 0; k < 4; k++) {
      const e = Math.abs(shipOn[i + k] - shipOff[i + k] - (refOn[i + k] - refOff[i + k]));
      pSum += e;
      if (e > pMax) pMax = e;
    }
  }
  return {
    mean: sum / refOn.length,
    p999: Math.min(p999, max),
    max,
    particleMean: pPixels ? pSum / (4 * pPixels) : 0,
    particleMax: pMax,
    particlePixels: pPixels,
    drawn: drawn / (refOn.length / 4),
  };
}

/**
 * A PNG (data URL) of the given frames side by side, one row each: the oracle, the shipped
 * renderer, and their difference magnified eight times over a black ground.
 */
export function sideBySide(frames: Frame[]): string {
  const ratio = Math.max(...frames.map((f) => f.ratio));
  const cw = 150 * ratio;
  const ch = 184 * ratio;
  const gap = 8;
  const out = makeCanvas(3 * cw + 4 * gap, frames.length * (ch + gap) + gap);
  const o = out.getContext("2d")!;
  o.fillStyle = "#24466e";
  o.fillRect(0, 0, out.width, out.height);
  frames.forEach((f, row) => {
    const y = gap + row * (ch + gap);
    const ref = canvas(f.ratio);
    drawReference(ref.getContext("2d")!, f);
    const ship = canvas(f.ratio);
    drawFrame(
      ship.getContext("2d")!,
      f.t,
      f,
      { tilt: f.tilt, swayBoost: f.swayBoost },
      { ratio: f.ratio, windows: false, createCanvas: makeCanvas, layeredGlow: f.layeredGlow },
    );
    const a = premultiplied(ref);
    const b = premultiplied(ship);
    const diff = makeCanvas(ref.width, ref.height);
    const dctx = diff.getContext("2d")!;
    const img = dctx.createImageData(ref.width, ref.height);
    for (let i = 0; i < a.length; i += 4) {
      let d = 0;
      for (let k = 0; k < 4; k++) d = Math.max(d, Math.abs(a[i + k] - b[i + k]));
      const v = Math.min(255, Math.round(d * 8));
      img.data[i] = v;
      img.data[i + 1] = v;
      img.data[i + 2] = v;
      img.data[i + 3] = 255;
    }
    dctx.putImageData(img, 0, 0);
    const size = (c: HTMLCanvasElement) => [
      (c.width * ratio) / f.ratio,
      (c.height * ratio) / f.ratio,
    ];
    o.drawImage(ref, gap, y, ...(size(ref) as [number, number]));
    o.drawImage(ship, 2 * gap + cw, y, ...(size(ship) as [number, number]));
    o.drawImage(diff, 3 * gap + 2 * cw, y, ...(size(diff) as [number, number]));
  });
  return out.toDataURL("image/png");
}

/** Milliseconds per frame of each renderer, drawn back to back on one canvas. */
export function cost(f: Frame, n: number, shipped: boolean): number {
  const c = canvas(f.ratio);
  const ctx = c.getContext("2d")!;
  const env: FrameEnv = {
    ratio: f.ratio,
    windows: false,
    createCanvas: makeCanvas,
    layeredGlow: f.layeredGlow,
  };
  const draw = (t: number) =>
    shipped
      ? drawFrame(ctx, t, f, { tilt: f.tilt, swayBoost: f.swayBoost }, env)
      : drawReference(ctx, { ...f, t });
  for (let i = 0; i < 10; i++) draw(f.t + i / 48);
  ctx.getImageData(0, 0, 1, 1);
  const t0 = performance.now();
  for (let i = 0; i < n; i++) draw(f.t + i / 48);
  ctx.getImageData(0, 0, 1, 1);
  return (performance.now() - t0) / n;
}

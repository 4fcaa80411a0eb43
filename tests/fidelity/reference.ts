// The jellyfish drawn the slow, literal way: every shape with its own live canvas shadow, each call
// in the order the drawing is described. It is never shipped; the fidelity test holds the shipped
// renderer's pixels against it. Only the colours come from the shipped module (its palette has its
// own unit tests); geometry, alphas, shadows and order are written out again here on purpose, so
// that a shortcut taken in the shipped drawing cannot leak into the oracle.
import { computePalette, type Palette, type Rgb } from "../../pages/pet/jellyfish";

export interface ReferenceFrame {
  t: number;
  activity: string;
  mood: string;
  accentColor: string;
  ambientParticles: boolean;
  tilt: number;
  swayBoost: number;
  ratio: number;
}

type Ctx = CanvasRenderingContext2D;
type Limb = [
  anchorX: number,
  length: number,
  sway: number,
  curl: number,
  thickness: number,
  phase: number,
];

const PROFILES: Record<
  string,
  [pulse: number, pulseSpeed: number, floatSpeed: number, sway: number]
> = {
  idle: [0.08, 1.5, 0.72, 1],
  walk: [0.12, 2.1, 1.16, 1.24],
  think: [0.07, 1.1, 0.58, 0.92],
  talk: [0.1, 2.4, 1.3, 1.36],
};

const TENTACLES: Limb[] = [
  [-42, 88, 7.4, 3.9, 2.7, 0.2],
  [-29, 96, 8.9, 4.8, 2.3, 0.8],
  [-16, 86, 7.1, 3.5, 2.1, 1.5],
  [-2, 92, 8, 4, 2.2, 2.2],
  [12, 85, 7.3, 3.7, 2, 3],
  [25, 98, 9.2, 4.9, 2.2, 3.8],
  [38, 90, 8.1, 4.1, 2.1, 4.5],
];

const ORAL_ARMS: Limb[] = [
  [-18, 54, 6.5, 4.8, 7.5, 0.4],
  [-5, 50, 5.8, 4.2, 7, 1.3],
  [10, 58, 6.2, 4.6, 7.8, 2.2],
  [22, 52, 5.6, 4, 6.9, 3.1],
];

// x, y, radius, alpha, speed, driftX, driftY, phase
const PARTICLES = [
  [18, 20, 1.1, 0.4, 0.38, 3.2, 8.4, 0.2],
  [32, 56, 1.4, 0.32, 0.52, 2.4, 5.4, 1],
  [20, 116, 1, 0.24, 0.44, 3.8, 8.6, 1.8],
  [48, 146, 1.3, 0.28, 0.36, 2.6, 6, 3.2],
  [72, 16, 1.2, 0.26, 0.48, 3.1, 8, 0.9],
  [86, 40, 0.9, 0.22, 0.56, 2, 4.8, 2.7],
  [106, 76, 1.5, 0.34, 0.42, 3.4, 7.4, 4],
  [124, 26, 1.2, 0.3, 0.47, 3, 6.2, 4.8],
  [128, 132, 1, 0.26, 0.39, 2.6, 7, 2.4],
  [94, 160, 1.4, 0.29, 0.34, 2.8, 5.8, 5.2],
];

const WHITE: Rgb = [255, 255, 255];
const col = (c: Rgb, a: number) =>
  `rgba(${c[0]}, ${c[1]}, ${c[2]}, ${Math.min(1, Math.max(0, a))})`;

function gradient(g: CanvasGradient, stops: [number, string][]): CanvasGradient {
  for (const [o, c] of stops) g.addColorStop(o, c);
  return g;
}

function noShadow(ctx: Ctx): void {
  ctx.shadowBlur = 0;
  ctx.shadowColor = "rgba(0, 0, 0, 0)";
}

function particles(ctx: Ctx, t: number, p: Palette): void {
  for (const [x0, y0, radius, alpha, speed, driftX, driftY, phase] of PARTICLES) {
    const x = x0 + Math.sin(speed * t + phase) * driftX;
    const y = y0 + Math.cos(0.75 * speed * t + phase) * driftY;
    const a = alpha * (0.55 + 0.45 * Math.sin(0.9 * t + phase) ** 2);
    ctx.beginPath();
    ctx.arc(x, y, radius, 0, Math.PI * 2);
    ctx.fillStyle = col(p.spark, a);
    ctx.shadowColor = col(p.spark, 0.7 * a);
    ctx.shadowBlur = 5;
    ctx.fill();
  }
  noShadow(ctx);
}

function limbs(
  ctx: Ctx,
  t: number,
  S: number,
  table: Limb[],
  startY: number,
  A: number,
  colour: Rgb,
  p: Palette,
  oral: boolean,
): void {
  for (const [anchorX, length, sway, curl, thickness, phase] of table) {
    ctx.beginPath();
    ctx.moveTo(anchorX, startY);
    let cx = anchorX;
    let cy = startY;
    for (let z = 1; z <= 6; z++) {
      const q = z / 6;
      const ey = startY + length * q;
      const so = Math.sin(1.15 * t + phase + 2.6 * q) * sway * S * (0.4 + 0.95 * q);
      const co = Math.cos(0.9 * t + 0.8 * phase + 3.2 * q) * curl * S * q;
      const ex = anchorX + so + co;
      const my = cy + (ey - cy) * 0.56;
      ctx.bezierCurveTo(cx + 0.22 * so, my - 7, ex - 0.22 * so, my + 4, ex, ey);
      cx = ex;
      cy = ey;
    }
    ctx.strokeStyle = gradient(ctx.createLinearGradient(anchorX, startY, cx, cy), [
      [0, col(colour, 1.45 * A)],
      [0.55, col(colour, A)],
      [1, col(colour, 0.18 * A)],
    ]);
    ctx.lineWidth = thickness + (oral ? 0.9 : 0.7);
    ctx.lineCap = "round";
    // The shipped renderer joins the segments round (a mitre leaves a notch at a hairpin turn);
    // the comparison is about how pixels are produced, so the oracle joins them the same way.
    ctx.lineJoin = "round";
    ctx.shadowColor = col(p.glow, 0.7 * A);
    ctx.shadowBlur = oral ? 4 : 3;
    ctx.stroke();
    noShadow(ctx);
    ctx.strokeStyle = col(WHITE, (oral ? 0.7 : 0.54) * A);
    ctx.lineWidth = Math.max(0.9, thickness * (oral ? 0.52 : 0.36));
    ctx.stroke();
  }
}

function ellipse(ctx: Ctx, x: number, y: number, rx: number, ry: number, rot: number): void {
  ctx.beginPath();
  ctx.ellipse(x, y, rx, ry, rot, 0, Math.PI * 2);
}

function bell(ctx: Ctx, t: number, P: number, p: Palette): void {
  const w = 46 * P;
  const h = 48 * P;
  const c = 4 + Math.sin(1.3 * t) * 0.8;
  const l = 13 + Math.sin(1.9 * t + 0.6) * 2.2;
  ctx.beginPath();
  ctx.moveTo(-w, c);
  ctx.bezierCurveTo(-1.08 * w, -0.38 * h, -0.46 * w, -1.02 * h, 0, -0.96 * h);
  ctx.bezierCurveTo(0.56 * w, -1.08 * h, 1.08 * w, -0.42 * h, w, c);
  ctx.bezierCurveTo(0.72 * w, l, -0.68 * w, l + 1.5, -w, c);
  ctx.closePath();
  ctx.fillStyle = gradient(ctx.createRadialGradient(-10, -24, 6, 0, -2, 72), [
    [0, col(WHITE, 0.88)],
    [0.18, col(p.core, 0.62)],
    [0.52, col(p.shell, 0.44)],
    [0.82, col(p.deep, 0.18)],
    [1, col(p.deep, 0.06)],
  ]);
  ctx.shadowColor = col(p.glow, 0.18);
  ctx.shadowBlur = 10;
  ctx.fill();
  noShadow(ctx);
  ctx.lineCap = "butt";
  ctx.lineJoin = "miter";
  ctx.strokeStyle = col(p.outline, 0.42);
  ctx.lineWidth = 2.8;
  ctx.stroke();
  ctx.strokeStyle = col(p.rim, 0.9);
  ctx.lineWidth = 1.6;
  ctx.stroke();

  ctx.strokeStyle = col(p.vein, 0.42);
  ctx.lineWidth = 1.2;
  for (let k = -4; k <= 4; k++) {
    const u = 9 * k;
    ctx.beginPath();
    ctx.moveTo(0.88 * u, 10.5);
    ctx.quadraticCurveTo(0.18 * u, -9, 0.07 * u, -34);
    ctx.stroke();
  }

  ellipse(ctx, 0, 12, 20, 11, 0);
  ctx.fillStyle = gradient(ctx.createRadialGradient(0, 8, 2, 0, 14, 32), [
    [0, col(WHITE, 0.46)],
    [0.55, col(p.core, 0.28)],
    [1, col(p.deep, 0)],
  ]);
  ctx.fill();

  ellipse(ctx, 0, 11, 34, 10, 0);
  ctx.fillStyle = gradient(ctx.createLinearGradient(0, 4, 0, 26), [
    [0, col(WHITE, 0.3)],
    [0.6, col(p.shell, 0.12)],
    [1, col(p.shell, 0)],
  ]);
  ctx.fill();

  ctx.beginPath();
  ctx.ellipse(0, 6, 36, 8.5, 0, 0.1 * Math.PI, 0.9 * Math.PI);
  ctx.strokeStyle = col(WHITE, 0.32);
  ctx.lineWidth = 1;
  ctx.stroke();

  ellipse(ctx, -11, -25, 17, 7, -0.38);
  ctx.fillStyle = col(WHITE, 0.12);
  ctx.fill();

  ctx.lineCap = "round";
  ctx.strokeStyle = col(p.vein, 0.58);
  ctx.lineWidth = 1.1;
  for (let k = -4; k <= 4; k++) {
    const u = 9.2 * k;
    const d = 2.6 + Math.cos(1.8 * t + 0.9 * k) * 1.3;
    ctx.beginPath();
    ctx.moveTo(u, 12.5);
    ctx.quadraticCurveTo(u + 1.4, 16 + d, u + 0.2, 18.8 + d);
    ctx.stroke();
  }
}

/** Draws frame `f` onto `ctx`, whose canvas is 150 × 184 CSS pixels at `f.ratio`. */
export function drawReference(ctx: Ctx, f: ReferenceFrame): void {
  const [pulse, pulseSpeed, floatSpeed, sway] = PROFILES[f.activity] ?? PROFILES.idle;
  const p = computePalette(f.accentColor, f.mood);
  const t = f.t;
  ctx.setTransform(f.ratio, 0, 0, f.ratio, 0, 0);
  ctx.clearRect(0, 0, 150, 184);
  noShadow(ctx);
  if (f.ambientParticles) particles(ctx, t, p);
  const fx = Math.sin(1.2 * floatSpeed * t) * 5.4 + Math.sin(0.45 * t + 1.2) * 2.4;
  const fy = Math.cos(0.92 * floatSpeed * t + 0.8) * 5.8 - (f.activity === "think" ? 3 : 0);
  const P = 1 + Math.sin(pulseSpeed * t) * pulse;
  ctx.save();
  ctx.translate(75 + fx, 68 + fy);
  ctx.rotate(f.tilt);
  const S = sway + f.swayBoost;

  ellipse(ctx, 0, 10, 54, 70, 0);
  ctx.fillStyle = gradient(ctx.createRadialGradient(0, 2, 4, 0, 8, 68), [
    [0, col(p.glow, 0.34)],
    [0.4, col(p.glow, 0.18)],
    [0.78, col(p.glow, 0.05)],
    [1, col(p.glow, 0)],
  ]);
  ctx.fill();

  limbs(ctx, t, S, ORAL_ARMS, 12, 0.48, p.oral, p, true);
  limbs(ctx, t, S, TENTACLES, 16, 0.32, p.tentacle, p, false);
  bell(ctx, t, P, p);
  ctx.restore();
}

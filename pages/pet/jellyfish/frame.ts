// One frame of the jellyfish, a pure function of time and inputs: the same arguments give the
// same picture, so skipped or paused frames leave no trace.
import { clampAlpha, type LimbStyles, type Stops, type Styles, stylesFor } from "./palette";
import {
  CANVAS_HEIGHT,
  CANVAS_WIDTH,
  CENTRE_X,
  DEFAULT_ACCENT,
  type FrameEnv,
  IDLE,
  type JellyfishInputs,
  type JellyfishMotion,
  type Limb,
  ORAL_ARMS,
  PARTICLES,
  PROFILES,
  SEGMENTS,
  TAU,
  TENTACLES,
} from "./tables";

type Ctx = CanvasRenderingContext2D;

// A live canvas shadow costs nearly a millisecond per shape in WebKit, whatever the shape's size,
// so the particles' glow is blurred once into a small sprite per particle and then only stamped.
// A shadow's alpha is its colour's alpha times the shape's own: a disc filled at alpha a with a
// shadow colour at 0.7·a throws 0.7·a·a. The sprite holds the shadow of an opaque disc in a colour
// at 0.7, so it is stamped at a·a, then the disc is filled at a: first the shadow, then the shape.

// Shadow blur is in backing-store pixels, untouched by the transform; 5 reaches about 8 px.
const SPRITE_PAD = 12;
const OFFSTAGE = 4096;

interface Sprite {
  image: HTMLCanvasElement;
  /** Half the sprite's size in CSS pixels. */
  half: number;
}

let spriteKey = "";
let spriteMaker: FrameEnv["createCanvas"];
let sprites: (Sprite | null)[] = [];

function buildSprite(
  make: NonNullable<FrameEnv["createCanvas"]>,
  radius: number,
  ratio: number,
  shadow: string,
): Sprite | null {
  const half = Math.ceil(radius * ratio) + SPRITE_PAD;
  const image = make(2 * half, 2 * half);
  const c = image?.getContext("2d");
  if (!image || !c) return null;
  // The disc is drawn outside the sprite and only its shadow is thrown in, centred.
  c.beginPath();
  c.arc(half - OFFSTAGE, half, radius * ratio, 0, TAU);
  c.fillStyle = "#fff";
  c.shadowColor = shadow;
  c.shadowBlur = 5;
  c.shadowOffsetX = OFFSTAGE;
  c.fill();
  // An engine that drops shadows of shapes it culls leaves the sprite empty: use live shadows.
  if (c.getImageData(half, half, 1, 1).data[3] === 0) return null;
  return { image, half: half / ratio };
}

function spritesFor(env: FrameEnv, s: Styles): (Sprite | null)[] {
  const key = `${s.sparkPrefix}${env.ratio}`;
  const make = env.createCanvas;
  if (key !== spriteKey || make !== spriteMaker) {
    const shadow = s.sparkPrefix + "0.7)";
    sprites = PARTICLES.map((p) => (make ? buildSprite(make, p.radius, env.ratio, shadow) : null));
    spriteKey = key;
    spriteMaker = make;
  }
  return sprites;
}

function drawParticles(ctx: Ctx, t: number, s: Styles, env: FrameEnv): void {
  const glows = spritesFor(env, s);
  for (let i = 0; i < PARTICLES.length; i++) {
    const p = PARTICLES[i];
    const x = p.x + Math.sin(p.speed * t + p.phase) * p.driftX;
    const y = p.y + Math.cos(0.75 * p.speed * t + p.phase) * p.driftY;
    const twinkle = Math.sin(0.9 * t + p.phase);
    const a = clampAlpha(p.alpha * (0.55 + 0.45 * twinkle * twinkle));
    const glow = glows[i];
    if (glow) {
      ctx.globalAlpha = a * a;
      ctx.drawImage(glow.image, x - glow.half, y - glow.half, 2 * glow.half, 2 * glow.half);
      ctx.globalAlpha = 1;
    } else {
      ctx.shadowColor = s.sparkPrefix + clampAlpha(0.7 * a) + ")";
      ctx.shadowBlur = 5;
    }
    ctx.beginPath();
    ctx.arc(x, y, p.radius, 0, TAU);
    ctx.fillStyle = s.sparkPrefix + a + ")";
    ctx.fill();
  }
  ctx.shadowBlur = 0;
}

function withStops(g: CanvasGradient, stops: Stops): CanvasGradient {
  for (const [offset, colour] of stops) g.addColorStop(offset, colour);
  return g;
}

function fillEllipse(
  ctx: Ctx,
  x: number,
  y: number,
  rx: number,
  ry: number,
  rotation: number,
  style: string | CanvasGradient,
): void {
  ctx.beginPath();
  ctx.ellipse(x, y, rx, ry, rotation, 0, TAU);
  ctx.fillStyle = style;
  ctx.fill();
}

function drawGlow(ctx: Ctx, s: Styles): void {
  fillEllipse(
    ctx,
    0,
    10,
    54,
    70,
    0,
    withStops(ctx.createRadialGradient(0, 2, 4, 0, 8, 68), s.glowStops),
  );
}

// Each limb's glow is the shadow of its first stroke, the bell's the shadow of its fill. A live
// canvas shadow costs over a millisecond per shape in WebKit whatever the shape's size, and so
// does a single shadow thrown from a layer; so the glow is drawn without any blur filter. A shadow
// is the shape's alpha blurred by a Gaussian of standard deviation blur / 2 backing-store pixels,
// in the shadow colour. Drawing a group's shapes in their shadow's colours into a layer where one
// pixel spans `blur` backing-store pixels averages them over that square (standard deviation
// blur / √12), and scaling the layer back up with bilinear filtering spreads each layer pixel over
// a tent of half-width `blur` (blur / √6): together blur / 2, the shadow's own. Then every shape is
// drawn over the glow in its own order, as before. Only where limbs cross does it differ from one
// shadow per stroke (a later limb's glow lies under an earlier limb instead of over it), and the
// resampled blur is a little uneven across the layer's pixel grid: about half a level on average,
// a dozen at the worst pixel. In the pet's web view the whole frame costs little more than one
// drawn with no glow at all.

/** Cleared pixels kept around each used rectangle of a layer. */
const MARGIN = 2;
const BELL_BLUR = 10;

interface LimbGroup {
  limbs: readonly Limb[];
  startY: number;
  extraWidth: number;
  blur: number;
  innerWidth: number;
  /** Points of every limb's path: start, then six times control, control, end. */
  paths: Float64Array[];
}

const PATH_LENGTH = 2 + 6 * SEGMENTS;

const group = (
  limbs: readonly Limb[],
  startY: number,
  extraWidth: number,
  blur: number,
  innerWidth: number,
): LimbGroup => ({
  limbs,
  startY,
  extraWidth,
  blur,
  innerWidth,
  paths: limbs.map(() => new Float64Array(PATH_LENGTH)),
});

const ORAL_GROUP = group(ORAL_ARMS, 12, 0.9, 4, 0.52);
const TENTACLE_GROUP = group(TENTACLES, 16, 0.7, 3, 0.36);

function limbPaths(g: LimbGroup, t: number, swayFactor: number): void {
  for (let i = 0; i < g.limbs.length; i++) {
    const l = g.limbs[i];
    const out = g.paths[i];
    let cx = l.anchorX;
    let cy = g.startY;
    out[0] = cx;
    out[1] = cy;
    for (let z = 1, o = 2; z <= SEGMENTS; z++, o += 6) {
      const q = z / SEGMENTS;
      const ey = g.startY + l.length * q;
      const sway = Math.sin(1.15 * t + l.phase + 2.6 * q) * l.sway * swayFactor * (0.4 + 0.95 * q);
      const curl = Math.cos(0.9 * t + 0.8 * l.phase + 3.2 * q) * l.curl * swayFactor * q;
      const ex = l.anchorX + sway + curl;
      const my = cy + (ey - cy) * 0.56;
      out[o] = cx + 0.22 * sway;
      out[o + 1] = my - 7;
      out[o + 2] = ex - 0.22 * sway;
      out[o + 3] = my + 4;
      out[o + 4] = ex;
      out[o + 5] = ey;
      cx = ex;
      cy = ey;
    }
  }
}

function tracePath(ctx: Ctx, p: Float64Array): void {
  ctx.beginPath();
  ctx.moveTo(p[0], p[1]);
  for (let o = 2; o < PATH_LENGTH; o += 6) {
    ctx.bezierCurveTo(p[o], p[o + 1], p[o + 2], p[o + 3], p[o + 4], p[o + 5]);
  }
}

function strokeFirst(ctx: Ctx, g: LimbGroup, i: number, stops: Stops): void {
  const p = g.paths[i];
  tracePath(ctx, p);
  const grad = ctx.createLinearGradient(p[0], p[1], p[PATH_LENGTH - 2], p[PATH_LENGTH - 1]);
  ctx.strokeStyle = withStops(grad, stops);
  ctx.lineWidth = g.limbs[i].thickness + g.extraWidth;
  ctx.lineCap = "round";
  // Segments can meet at a hairpin turn; a mitred or bevelled join leaves a dark notch there.
  ctx.lineJoin = "round";
  ctx.stroke();
}

function strokeInner(ctx: Ctx, g: LimbGroup, i: number, style: LimbStyles): void {
  ctx.strokeStyle = style.white;
  ctx.lineWidth = Math.max(0.9, g.limbs[i].thickness * g.innerWidth);
  ctx.stroke();
}

/** The body transform in backing-store pixels: x' = a·x + c·y + e, y' = b·x + d·y + f. */
interface Body {
  a: number;
  b: number;
  c: number;
  d: number;
  e: number;
  f: number;
}

/** A layer for one blur: `scale` layer pixels per backing-store pixel. */
interface Layer {
  ctx: CanvasRenderingContext2D;
  scale: number;
  width: number;
  height: number;
}

interface Layers {
  oral: Layer;
  tentacle: Layer;
  bell: Layer;
}

let layers: Layers | null = null;
let layersRatio = 0;
let layersMaker: FrameEnv["createCanvas"];

function makeLayer(make: FrameEnv["createCanvas"], ratio: number, blur: number): Layer | null {
  const scale = 1 / blur;
  const width = Math.ceil(CANVAS_WIDTH * ratio * scale);
  const height = Math.ceil(CANVAS_HEIGHT * ratio * scale);
  const ctx = make?.(width + MARGIN, height + MARGIN)?.getContext("2d");
  return ctx ? { ctx, scale, width, height } : null;
}

function layersFor(env: FrameEnv): Layers | null {
  if (!env.layeredGlow) return null;
  if (env.ratio !== layersRatio || env.createCanvas !== layersMaker) {
    layersRatio = env.ratio;
    layersMaker = env.createCanvas;
    const oral = makeLayer(layersMaker, env.ratio, ORAL_GROUP.blur);
    const tentacle = makeLayer(layersMaker, env.ratio, TENTACLE_GROUP.blur);
    const bell = makeLayer(layersMaker, env.ratio, BELL_BLUR);
    layers = oral && tentacle && bell ? { oral, tentacle, bell } : null;
  }
  return layers;
}

/** Bounds on the backing store, grown point by point. */
class Box {
  x0 = Infinity;
  y0 = Infinity;
  x1 = -Infinity;
  y1 = -Infinity;
  constructor(private readonly body: Body) {}
  add(x: number, y: number): void {
    const b = this.body;
    const bx = b.a * x + b.c * y + b.e;
    const by = b.b * x + b.d * y + b.f;
    if (bx < this.x0) this.x0 = bx;
    if (bx > this.x1) this.x1 = bx;
    if (by < this.y0) this.y0 = by;
    if (by > this.y1) this.y1 = by;
  }
}

/**
 * Paints onto the canvas, in body coordinates, what `paint` draws, blurred as a shadow of the
 * layer's blur would be. `box` bounds what it draws, `pad` how far it reaches out of those bounds
 * (both in backing-store pixels).
 */
function layerGlow(
  ctx: Ctx,
  l: Layer,
  body: Body,
  box: Box,
  pad: number,
  paint: (c: Ctx) => void,
): void {
  const k = l.scale;
  // The blur reaches one and a half layer pixels beyond the shapes, plus rounding.
  const reach = pad + 1.5 / k + 2;
  const ox = Math.max(0, Math.floor((box.x0 - reach) * k));
  const oy = Math.max(0, Math.floor((box.y0 - reach) * k));
  const w = Math.min(l.width, Math.ceil((box.x1 + reach) * k)) - ox;
  const h = Math.min(l.height, Math.ceil((box.y1 + reach) * k)) - oy;
  if (w <= 0 || h <= 0) return;

  const c = l.ctx;
  // Scaling samples a pixel beyond each edge of a source rectangle: clear a margin around it too.
  c.setTransform(1, 0, 0, 1, 0, 0);
  c.clearRect(0, 0, w + MARGIN, h + MARGIN);
  c.setTransform(k * body.a, k * body.b, k * body.c, k * body.d, k * body.e - ox, k * body.f - oy);
  paint(c);

  ctx.save();
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.drawImage(c.canvas, 0, 0, w, h, ox / k, oy / k, w / k, h / k);
  ctx.restore();
}

function drawGroupGlow(ctx: Ctx, g: LimbGroup, style: LimbStyles, body: Body, l: Layer): void {
  // Every point of a path lies in the hull of its curves' points.
  const box = new Box(body);
  let widest = 0;
  for (let i = 0; i < g.paths.length; i++) {
    const p = g.paths[i];
    widest = Math.max(widest, g.limbs[i].thickness + g.extraWidth);
    for (let o = 0; o < PATH_LENGTH; o += 2) box.add(p[o], p[o + 1]);
  }
  const ratio = Math.hypot(body.a, body.b);
  layerGlow(ctx, l, body, box, (widest / 2) * ratio, (c) => {
    for (let i = 0; i < g.paths.length; i++) strokeFirst(c, g, i, style.glowStops);
  });
}

function drawLimbs(ctx: Ctx, g: LimbGroup, style: LimbStyles, body: Body, l: Layer | null): void {
  if (l) drawGroupGlow(ctx, g, style, body, l);
  for (let i = 0; i < g.paths.length; i++) {
    if (!l) {
      ctx.shadowColor = style.shadow;
      ctx.shadowBlur = g.blur;
    }
    strokeFirst(ctx, g, i, style.stops);
    ctx.shadowBlur = 0;
    strokeInner(ctx, g, i, style);
  }
}

/** The bell's outline: deliberately lopsided, the right half a little fuller than the left. */
function bellOutline(ctx: Ctx, p: Float64Array): void {
  ctx.beginPath();
  ctx.moveTo(p[0], p[1]);
  for (let o = 2; o < BELL_POINTS; o += 6) {
    ctx.bezierCurveTo(p[o], p[o + 1], p[o + 2], p[o + 3], p[o + 4], p[o + 5]);
  }
  ctx.closePath();
}

const BELL_POINTS = 20;
const bellPoints = new Float64Array(BELL_POINTS);

function fillBell(ctx: Ctx, stops: Stops): void {
  bellOutline(ctx, bellPoints);
  ctx.fillStyle = withStops(ctx.createRadialGradient(-10, -24, 6, 0, -2, 72), stops);
  ctx.fill();
}

function drawBell(
  ctx: Ctx,
  t: number,
  pulse: number,
  s: Styles,
  body: Body,
  layers: Layers | null,
): void {
  const w = 46 * pulse;
  const h = 48 * pulse;
  const c = 4 + Math.sin(1.3 * t) * 0.8;
  const l = 13 + Math.sin(1.9 * t + 0.6) * 2.2;
  bellPoints.set([
    -w,
    c,
    -1.08 * w,
    -0.38 * h,
    -0.46 * w,
    -1.02 * h,
    0,
    -0.96 * h,
    0.56 * w,
    -1.08 * h,
    1.08 * w,
    -0.42 * h,
    w,
    c,
    0.72 * w,
    l,
    -0.68 * w,
    l + 1.5,
    -w,
    c,
  ]);
  if (layers) {
    const box = new Box(body);
    for (let o = 0; o < BELL_POINTS; o += 2) box.add(bellPoints[o], bellPoints[o + 1]);
    layerGlow(ctx, layers.bell, body, box, 0, (c) => fillBell(c, s.bellGlowStops));
  } else {
    ctx.shadowColor = s.bellShadow;
    ctx.shadowBlur = BELL_BLUR;
  }
  fillBell(ctx, s.bellStops);
  ctx.shadowBlur = 0;
  ctx.lineCap = "butt";
  ctx.lineJoin = "miter";
  ctx.strokeStyle = s.outline;
  ctx.lineWidth = 2.8;
  ctx.stroke();
  ctx.strokeStyle = s.rim;
  ctx.lineWidth = 1.6;
  ctx.stroke();

  // Ribs are stroked one by one: where they converge, their alphas add up.
  ctx.strokeStyle = s.rib;
  ctx.lineWidth = 1.2;
  for (let k = -4; k <= 4; k++) {
    const u = 9 * k;
    ctx.beginPath();
    ctx.moveTo(0.88 * u, 10.5);
    ctx.quadraticCurveTo(0.18 * u, -9, 0.07 * u, -34);
    ctx.stroke();
  }

  fillEllipse(
    ctx,
    0,
    12,
    20,
    11,
    0,
    withStops(ctx.createRadialGradient(0, 8, 2, 0, 14, 32), s.innerStops),
  );
  fillEllipse(
    ctx,
    0,
    11,
    34,
    10,
    0,
    withStops(ctx.createLinearGradient(0, 4, 0, 26), s.sheenStops),
  );

  ctx.beginPath();
  ctx.ellipse(0, 6, 36, 8.5, 0, 0.1 * Math.PI, 0.9 * Math.PI);
  ctx.strokeStyle = s.lip;
  ctx.lineWidth = 1;
  ctx.stroke();

  fillEllipse(ctx, -11, -25, 17, 7, -0.38, s.highlight);

  ctx.lineCap = "round";
  ctx.strokeStyle = s.frill;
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

const DEFAULT_ENV: FrameEnv = { ratio: 1, windows: false };

/** Draws one complete frame at time t (seconds). Same arguments, same picture. */
export function drawFrame(
  ctx: Ctx,
  t: number,
  inputs: JellyfishInputs,
  motion: JellyfishMotion,
  env: FrameEnv = DEFAULT_ENV,
): void {
  const activity = inputs.activity ?? "idle";
  const profile = PROFILES.get(activity) ?? IDLE;
  const s = stylesFor(
    inputs.accentColor === undefined ? DEFAULT_ACCENT : inputs.accentColor,
    inputs.mood ?? "neutral",
  );

  ctx.setTransform(env.ratio, 0, 0, env.ratio, 0, 0);
  ctx.clearRect(0, 0, CANVAS_WIDTH, CANVAS_HEIGHT);
  ctx.shadowBlur = 0;
  if ((inputs.ambientParticles ?? true) && !env.windows) drawParticles(ctx, t, s, env);

  const floatX = Math.sin(1.2 * profile.floatSpeed * t) * 5.4 + Math.sin(0.45 * t + 1.2) * 2.4;
  const floatY =
    Math.cos(0.92 * profile.floatSpeed * t + 0.8) * 5.8 - (activity === "think" ? 3 : 0);
  const pulse = 1 + Math.sin(profile.pulseSpeed * t) * profile.pulse;
  const swayFactor = profile.sway + motion.swayBoost;

  ctx.save();
  ctx.translate(CENTRE_X + floatX, 68 + floatY);
  ctx.rotate(motion.tilt);
  drawGlow(ctx, s);
  const ox = CENTRE_X + floatX;
  const oy = 68 + floatY;
  const cos = Math.cos(motion.tilt) * env.ratio;
  const sin = Math.sin(motion.tilt) * env.ratio;
  const body: Body = { a: cos, b: sin, c: -sin, d: cos, e: ox * env.ratio, f: oy * env.ratio };
  limbPaths(ORAL_GROUP, t, swayFactor);
  limbPaths(TENTACLE_GROUP, t, swayFactor);
  const layers = layersFor(env);
  drawLimbs(ctx, ORAL_GROUP, s.oral, body, layers && layers.oral);
  drawLimbs(ctx, TENTACLE_GROUP, s.tentacle, body, layers && layers.tentacle);
  drawBell(ctx, t, pulse, s, body, layers);
  ctx.restore();
}

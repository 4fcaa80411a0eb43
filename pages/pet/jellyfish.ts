// The jellyfish: a translucent glowing bell with oral arms and tentacles, drawn on a transparent
// 150 × 184 canvas. All motion is a function of absolute time, so skipped or paused frames leave
// no trace; only the pointer smoothing advances per drawn frame. The pet sits on the user's
// desktop all day, so each frame reuses precomputed tables and cached colour strings.

export const CANVAS_WIDTH = 150;
export const CANVAS_HEIGHT = 184;
const CENTRE_X = 75;
const CENTRE_Y = 92;
const TAU = Math.PI * 2;

export const DEFAULT_ACCENT = "#c8f6ff";

export interface JellyfishInputs {
  activity?: string;
  mood?: string;
  /** Any value; text that does not parse as a hex colour draws in the base colour. */
  accentColor?: unknown;
  ambientParticles?: boolean;
}

export interface JellyfishMotion {
  /** Lean of the whole body in radians, positive clockwise. */
  tilt: number;
  /** Extra arm swing from vertical pointer movement. */
  swayBoost: number;
}

export interface FrameEnv {
  ratio: number;
  /** Windows user agents get no particles (and half the frame rate, decided by the loop). */
  windows: boolean;
  /**
   * Makes the small canvases that hold the particles' pre-blurred glow and the layers of
   * `layeredGlow`; without one, or when it gives none, every shape is drawn with its own live
   * shadow (nearly the same picture, in WebKit several times the cost).
   */
  createCanvas?: (width: number, height: number) => HTMLCanvasElement | null;
  /**
   * Paints the limbs' and the bell's glow from small low-resolution layers (made by
   * `createCanvas`) instead of one live shadow per shape. In WebKit that is about a third of the
   * frame time of live shadows; in Chromium live shadows are cheap and the layers' canvas-to-canvas
   * copies cost more, so only the desktop pet page, always in WebKit, asks for it.
   */
  layeredGlow?: boolean;
}

export type Rgb = readonly [number, number, number];

export interface Palette {
  vivid: Rgb;
  core: Rgb;
  shell: Rgb;
  deep: Rgb;
  rim: Rgb;
  outline: Rgb;
  vein: Rgb;
  tentacle: Rgb;
  oral: Rgb;
  glow: Rgb;
  spark: Rgb;
}

// ---------------------------------------------------------------------------------------------
// Tables

interface Profile {
  pulse: number;
  pulseSpeed: number;
  floatSpeed: number;
  sway: number;
}

const PROFILES = new Map<string, Profile>([
  ["idle", { pulse: 0.08, pulseSpeed: 1.5, floatSpeed: 0.72, sway: 1 }],
  ["walk", { pulse: 0.12, pulseSpeed: 2.1, floatSpeed: 1.16, sway: 1.24 }],
  ["think", { pulse: 0.07, pulseSpeed: 1.1, floatSpeed: 0.58, sway: 0.92 }],
  ["talk", { pulse: 0.1, pulseSpeed: 2.4, floatSpeed: 1.3, sway: 1.36 }],
]);
const IDLE = PROFILES.get("idle")!;

const MOOD_SHIFTS = new Map<string, Rgb>([
  ["neutral", [0, 0, 0]],
  ["happy", [6, 12, 14]],
  ["grumpy", [-16, -10, -6]],
  ["sleepy", [-22, -12, 4]],
  ["excited", [10, 20, 26]],
]);
const NO_SHIFT = MOOD_SHIFTS.get("neutral")!;

const BASE_COLOUR: Rgb = [146, 236, 255];

const ROLES: readonly [Exclude<keyof Palette, "vivid">, Rgb, number][] = [
  ["core", [255, 255, 255], 0.44],
  ["shell", [210, 250, 255], 0.18],
  ["deep", [10, 92, 124], 0.26],
  ["rim", [255, 255, 255], 0.68],
  ["outline", [10, 55, 74], 0.34],
  ["vein", [244, 255, 255], 0.4],
  ["tentacle", [214, 250, 255], 0.12],
  ["oral", [255, 255, 255], 0.2],
  ["glow", [110, 245, 228], 0.18],
  ["spark", [255, 255, 255], 0.74],
];

interface Limb {
  anchorX: number;
  length: number;
  sway: number;
  curl: number;
  thickness: number;
  phase: number;
}

const limb = (
  anchorX: number,
  length: number,
  sway: number,
  curl: number,
  thickness: number,
  phase: number,
): Limb => ({
  anchorX,
  length,
  sway,
  curl,
  thickness,
  phase,
});

const TENTACLES: readonly Limb[] = [
  limb(-42, 88, 7.4, 3.9, 2.7, 0.2),
  limb(-29, 96, 8.9, 4.8, 2.3, 0.8),
  limb(-16, 86, 7.1, 3.5, 2.1, 1.5),
  limb(-2, 92, 8, 4, 2.2, 2.2),
  limb(12, 85, 7.3, 3.7, 2, 3),
  limb(25, 98, 9.2, 4.9, 2.2, 3.8),
  limb(38, 90, 8.1, 4.1, 2.1, 4.5),
];

const ORAL_ARMS: readonly Limb[] = [
  limb(-18, 54, 6.5, 4.8, 7.5, 0.4),
  limb(-5, 50, 5.8, 4.2, 7, 1.3),
  limb(10, 58, 6.2, 4.6, 7.8, 2.2),
  limb(22, 52, 5.6, 4, 6.9, 3.1),
];

interface Particle {
  x: number;
  y: number;
  radius: number;
  alpha: number;
  speed: number;
  driftX: number;
  driftY: number;
  phase: number;
}

const particle = (
  x: number,
  y: number,
  radius: number,
  alpha: number,
  speed: number,
  driftX: number,
  driftY: number,
  phase: number,
): Particle => ({
  x,
  y,
  radius,
  alpha,
  speed,
  driftX,
  driftY,
  phase,
});

const PARTICLES: readonly Particle[] = [
  particle(18, 20, 1.1, 0.4, 0.38, 3.2, 8.4, 0.2),
  particle(32, 56, 1.4, 0.32, 0.52, 2.4, 5.4, 1),
  particle(20, 116, 1, 0.24, 0.44, 3.8, 8.6, 1.8),
  particle(48, 146, 1.3, 0.28, 0.36, 2.6, 6, 3.2),
  particle(72, 16, 1.2, 0.26, 0.48, 3.1, 8, 0.9),
  particle(86, 40, 0.9, 0.22, 0.56, 2, 4.8, 2.7),
  particle(106, 76, 1.5, 0.34, 0.42, 3.4, 7.4, 4),
  particle(124, 26, 1.2, 0.3, 0.47, 3, 6.2, 4.8),
  particle(128, 132, 1, 0.26, 0.39, 2.6, 7, 2.4),
  particle(94, 160, 1.4, 0.29, 0.34, 2.8, 5.8, 5.2),
];

const SEGMENTS = 6;

// ---------------------------------------------------------------------------------------------
// Palette

const roundByte = (v: number): number => Math.min(255, Math.max(0, Math.round(v)));

const TRIM_RE =
  /^[\t\n\v\f\r \u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]+|[\t\n\v\f\r \u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]+$/g;
const HEX3 = /^[0-9a-fA-F]{3}$/;
const HEX6 = /^[0-9a-fA-F]{6}$/;

export function parseAccent(accent: unknown): Rgb {
  if (typeof accent !== "string") return BASE_COLOUR;
  const hex = accent.replace(TRIM_RE, "").replace("#", "");
  if (HEX3.test(hex)) {
    const d = (i: number) => parseInt(hex[i] + hex[i], 16);
    return [d(0), d(1), d(2)];
  }
  if (HEX6.test(hex)) {
    const d = (i: number) => parseInt(hex.slice(i, i + 2), 16);
    return [d(0), d(2), d(4)];
  }
  return BASE_COLOUR;
}

/** Colours of every role for an accent and a mood; unknown moods shift nothing. */
export function computePalette(accent: unknown, mood: unknown): Palette {
  const [r0, g0, b0] = parseAccent(accent);
  const shift = (typeof mood === "string" && MOOD_SHIFTS.get(mood)) || NO_SHIFT;
  const r = roundByte(r0 + shift[0]);
  const g = roundByte(g0 + shift[1]);
  const b = roundByte(b0 + shift[2]);
  // Pushed away from grey and towards cyan, so that any accent still reads as sea light.
  const m = (r + g + b) / 3;
  const vivid: Rgb = [
    roundByte(m + (r - m) * 1.22 + 94 * 0.1),
    roundByte(m + (g - m) * 1.28 + 236 * 0.14),
    roundByte(m + (b - m) * 1.34 + 255 * 0.16),
  ];
  const palette = { vivid } as Record<keyof Palette, Rgb>;
  for (const [role, target, fraction] of ROLES) {
    palette[role] = [0, 1, 2].map((i) =>
      roundByte(vivid[i] + (target[i] - vivid[i]) * fraction),
    ) as unknown as Rgb;
  }
  return palette as Palette;
}

const clampAlpha = (a: number): number => (a < 0 ? 0 : a > 1 ? 1 : a);
const rgba = (c: Rgb, a: number): string => `rgba(${c[0]}, ${c[1]}, ${c[2]}, ${clampAlpha(a)})`;
const WHITE: Rgb = [255, 255, 255];

type Stops = readonly (readonly [offset: number, colour: string])[];

interface LimbStyles {
  stops: Stops;
  shadow: string;
  /** The stroke's shadow as a stroke of its own: the shadow colour at its alpha times the stops'. */
  glowStops: Stops;
  white: string;
}

/** Every colour string a frame needs, built once per accent and mood. */
interface Styles {
  palette: Palette;
  sparkPrefix: string;
  glowStops: Stops;
  oral: LimbStyles;
  tentacle: LimbStyles;
  bellStops: Stops;
  bellShadow: string;
  bellGlowStops: Stops;
  outline: string;
  rim: string;
  rib: string;
  innerStops: Stops;
  sheenStops: Stops;
  lip: string;
  highlight: string;
  frill: string;
}

/** A shadow's alpha is its colour's alpha times the shape's own: these stops, in the glow colour. */
const shadowStops = (glow: Rgb, shadowAlpha: number, stops: readonly [number, number][]): Stops =>
  stops.map(([offset, a]) => [offset, rgba(glow, shadowAlpha * clampAlpha(a))]);

function limbStyles(p: Palette, colour: Rgb, a: number, whiteAlpha: number): LimbStyles {
  const alphas: [number, number][] = [
    [0, 1.45 * a],
    [0.55, a],
    [1, 0.18 * a],
  ];
  return {
    stops: alphas.map(([offset, alpha]) => [offset, rgba(colour, alpha)]),
    shadow: rgba(p.glow, 0.7 * a),
    glowStops: shadowStops(p.glow, 0.7 * a, alphas),
    white: rgba(WHITE, whiteAlpha),
  };
}

const ORAL_ALPHA = 0.48;
const TENTACLE_ALPHA = 0.32;

const BELL_SHADOW_ALPHA = 0.18;

function buildStyles(accent: unknown, mood: unknown): Styles {
  const p = computePalette(accent, mood);
  const bellAlphas: [number, Rgb, number][] = [
    [0, WHITE, 0.88],
    [0.18, p.core, 0.62],
    [0.52, p.shell, 0.44],
    [0.82, p.deep, 0.18],
    [1, p.deep, 0.06],
  ];
  return {
    palette: p,
    sparkPrefix: `rgba(${p.spark[0]}, ${p.spark[1]}, ${p.spark[2]}, `,
    glowStops: [
      [0, rgba(p.glow, 0.34)],
      [0.4, rgba(p.glow, 0.18)],
      [0.78, rgba(p.glow, 0.05)],
      [1, rgba(p.glow, 0)],
    ],
    oral: limbStyles(p, p.oral, ORAL_ALPHA, 0.7 * ORAL_ALPHA),
    tentacle: limbStyles(p, p.tentacle, TENTACLE_ALPHA, 0.54 * TENTACLE_ALPHA),
    bellStops: bellAlphas.map(([offset, colour, a]) => [offset, rgba(colour, a)]),
    bellShadow: rgba(p.glow, BELL_SHADOW_ALPHA),
    bellGlowStops: shadowStops(
      p.glow,
      BELL_SHADOW_ALPHA,
      bellAlphas.map(([offset, , a]) => [offset, a]),
    ),
    outline: rgba(p.outline, 0.42),
    rim: rgba(p.rim, 0.9),
    rib: rgba(p.vein, 0.42),
    innerStops: [
      [0, rgba(WHITE, 0.46)],
      [0.55, rgba(p.core, 0.28)],
      [1, rgba(p.deep, 0)],
    ],
    sheenStops: [
      [0, rgba(WHITE, 0.3)],
      [0.6, rgba(p.shell, 0.12)],
      [1, rgba(p.shell, 0)],
    ],
    lip: rgba(WHITE, 0.32),
    highlight: rgba(WHITE, 0.12),
    frill: rgba(p.vein, 0.58),
  };
}

// The accent and mood change rarely; one remembered entry covers a page's only jellyfish.
let cachedAccent: unknown;
let cachedMood: unknown;
let cachedStyles: Styles | null = null;

function stylesFor(accent: unknown, mood: unknown): Styles {
  if (cachedStyles === null || accent !== cachedAccent || mood !== cachedMood) {
    cachedStyles = buildStyles(accent, mood);
    cachedAccent = accent;
    cachedMood = mood;
  }
  return cachedStyles;
}

// ---------------------------------------------------------------------------------------------
// Drawing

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

// ---------------------------------------------------------------------------------------------
// Component

type Listener = (event: Event) => void;

interface EventHost {
  addEventListener(type: string, listener: Listener): void;
  removeEventListener(type: string, listener: Listener): void;
}

/** What the component needs from the page; tests hand in a scripted one. */
export interface JellyfishHost {
  window: EventHost & {
    requestAnimationFrame(callback: (time: number) => void): number;
    cancelAnimationFrame(handle: number): void;
    readonly devicePixelRatio: number;
  };
  document: EventHost & { readonly hidden: boolean };
  userAgent: string;
  createCanvas?: FrameEnv["createCanvas"];
  layeredGlow?: boolean;
}

function pageCanvas(width: number, height: number): HTMLCanvasElement {
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  return canvas;
}

export function pageHost(
  options: { layeredGlow?: boolean; document?: JellyfishHost["document"] } = {},
): JellyfishHost {
  return {
    window,
    document: options.document ?? document,
    userAgent: navigator.userAgent,
    createCanvas: pageCanvas,
    layeredGlow: options.layeredGlow,
  };
}

const clamp = (v: number, lo: number, hi: number): number => (v < lo ? lo : v > hi ? hi : v);

export class JellyfishCanvas {
  readonly element: HTMLCanvasElement;
  private readonly inputs: JellyfishInputs;
  private readonly host: JellyfishHost;
  private readonly minInterval: number;
  private readonly env: FrameEnv;
  private readonly state: JellyfishMotion = { tilt: 0, swayBoost: 0 };
  private ctx: CanvasRenderingContext2D | null = null;
  private pointerSource: EventHost | null = null;
  private pending: number | null = null;
  private lastDrawn: number | null = null;
  private targetX = CENTRE_X;
  private targetY = CENTRE_Y;
  private prevX = CENTRE_X;
  private prevY = CENTRE_Y;
  private vx = 0;
  private vy = 0;

  constructor(
    canvas?: HTMLCanvasElement | null,
    inputs: JellyfishInputs = {},
    host: JellyfishHost = pageHost(),
  ) {
    this.host = host;
    this.inputs = { ...inputs };
    const windows = /windows/i.test(host.userAgent);
    this.minInterval = 1000 / (windows ? 24 : 48);
    this.env = {
      ratio: 1,
      windows,
      createCanvas: host.createCanvas,
      layeredGlow: host.layeredGlow,
    };
    const el = canvas ?? document.createElement("canvas");
    el.className = "nubo";
    el.setAttribute("aria-hidden", "true");
    el.style.display = "block";
    el.style.background = "transparent";
    el.style.pointerEvents = "none";
    el.style.width = `${CANVAS_WIDTH}px`;
    el.style.height = `${CANVAS_HEIGHT}px`;
    this.element = el;
  }

  /** Inputs take effect at the next drawn frame; an input set to undefined returns to its default. */
  setInputs(partial: JellyfishInputs): void {
    Object.assign(this.inputs, partial);
  }

  get motion(): Readonly<JellyfishMotion> {
    return this.state;
  }

  get running(): boolean {
    return this.ctx !== null;
  }

  mount(parent: Node): void {
    parent.appendChild(this.element);
    this.start();
  }

  destroy(): void {
    this.stop();
    this.element.remove();
  }

  start(): void {
    if (this.ctx) return;
    const ctx = this.element.getContext("2d");
    if (!ctx) return;
    this.ctx = ctx;
    this.resize();
    this.pointerSource = (this.element.parentElement as EventHost | null) ?? this.element;
    this.host.window.addEventListener("resize", this.onResize);
    this.host.document.addEventListener("visibilitychange", this.onVisibility);
    this.pointerSource.addEventListener("pointermove", this.onPointerMove);
    this.pointerSource.addEventListener("pointerleave", this.onPointerLeave);
    this.request();
  }

  stop(): void {
    if (!this.ctx) return;
    this.cancel();
    this.host.window.removeEventListener("resize", this.onResize);
    this.host.document.removeEventListener("visibilitychange", this.onVisibility);
    this.pointerSource?.removeEventListener("pointermove", this.onPointerMove);
    this.pointerSource?.removeEventListener("pointerleave", this.onPointerLeave);
    this.pointerSource = null;
    this.ctx = null;
  }

  private resize(): void {
    const ratio = this.host.window.devicePixelRatio || 1;
    const width = Math.round(CANVAS_WIDTH * ratio);
    const height = Math.round(CANVAS_HEIGHT * ratio);
    // Assigning the size clears the canvas even when unchanged; skip it for no-op resizes.
    if (this.element.width !== width) this.element.width = width;
    if (this.element.height !== height) this.element.height = height;
    this.env.ratio = ratio;
    this.ctx?.setTransform(ratio, 0, 0, ratio, 0, 0);
  }

  private request(): void {
    if (this.pending === null && this.ctx && !this.host.document.hidden) {
      this.pending = this.host.window.requestAnimationFrame(this.onFrame);
    }
  }

  private cancel(): void {
    if (this.pending !== null) {
      this.host.window.cancelAnimationFrame(this.pending);
      this.pending = null;
    }
  }

  private followPointer(): void {
    const dx = this.targetX - this.prevX;
    const dy = this.targetY - this.prevY;
    this.prevX = this.targetX;
    this.prevY = this.targetY;
    this.vx = 0.72 * this.vx + 0.28 * dx;
    this.vy = 0.72 * this.vy + 0.28 * dy;
    const m = this.state;
    m.tilt += (clamp(0.048 * this.vx, -0.3, 0.3) - m.tilt) * 0.16;
    m.swayBoost += (Math.min(1.6, 0.12 * Math.abs(this.vy)) - m.swayBoost) * 0.14;
  }

  private readonly onFrame = (time: number): void => {
    this.pending = null;
    if (!this.ctx || this.host.document.hidden) return;
    if (this.lastDrawn !== null && time - this.lastDrawn < this.minInterval) {
      this.request();
      return;
    }
    this.lastDrawn = time;
    this.followPointer();
    drawFrame(this.ctx, time / 1000, this.inputs, this.state, this.env);
    this.request();
  };

  private readonly onResize = (): void => this.resize();

  private readonly onVisibility = (): void => {
    if (this.host.document.hidden) {
      this.cancel();
      this.lastDrawn = null;
      this.targetX = CENTRE_X;
      this.targetY = CENTRE_Y;
    } else {
      this.request();
    }
  };

  private readonly onPointerMove = (event: Event): void => {
    const e = event as PointerEvent;
    const rect = this.element.getBoundingClientRect();
    this.targetX = e.clientX - rect.left;
    this.targetY = e.clientY - rect.top;
  };

  private readonly onPointerLeave = (): void => {
    this.targetX = CENTRE_X;
    this.targetY = CENTRE_Y;
  };
}

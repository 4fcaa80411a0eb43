// The jellyfish's fixed data: its size, the inputs a page gives it, the motion profile of each
// activity, the mood shifts and the limbs' and particles' layout, computed once at load.

export const CANVAS_WIDTH = 150;
export const CANVAS_HEIGHT = 184;
export const CENTRE_X = 75;
export const CENTRE_Y = 92;
export const TAU = Math.PI * 2;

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

interface Profile {
  pulse: number;
  pulseSpeed: number;
  floatSpeed: number;
  sway: number;
}

export const PROFILES = new Map<string, Profile>([
  ["idle", { pulse: 0.08, pulseSpeed: 1.5, floatSpeed: 0.72, sway: 1 }],
  ["walk", { pulse: 0.12, pulseSpeed: 2.1, floatSpeed: 1.16, sway: 1.24 }],
  ["think", { pulse: 0.07, pulseSpeed: 1.1, floatSpeed: 0.58, sway: 0.92 }],
  ["talk", { pulse: 0.1, pulseSpeed: 2.4, floatSpeed: 1.3, sway: 1.36 }],
]);
export const IDLE = PROFILES.get("idle")!;

export const MOOD_SHIFTS = new Map<string, Rgb>([
  ["neutral", [0, 0, 0]],
  ["happy", [6, 12, 14]],
  ["grumpy", [-16, -10, -6]],
  ["sleepy", [-22, -12, 4]],
  ["excited", [10, 20, 26]],
]);
export const NO_SHIFT = MOOD_SHIFTS.get("neutral")!;

export const BASE_COLOUR: Rgb = [146, 236, 255];

export const ROLES: readonly [Exclude<keyof Palette, "vivid">, Rgb, number][] = [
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

export interface Limb {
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

export const TENTACLES: readonly Limb[] = [
  limb(-42, 88, 7.4, 3.9, 2.7, 0.2),
  limb(-29, 96, 8.9, 4.8, 2.3, 0.8),
  limb(-16, 86, 7.1, 3.5, 2.1, 1.5),
  limb(-2, 92, 8, 4, 2.2, 2.2),
  limb(12, 85, 7.3, 3.7, 2, 3),
  limb(25, 98, 9.2, 4.9, 2.2, 3.8),
  limb(38, 90, 8.1, 4.1, 2.1, 4.5),
];

export const ORAL_ARMS: readonly Limb[] = [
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

export const PARTICLES: readonly Particle[] = [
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

export const SEGMENTS = 6;

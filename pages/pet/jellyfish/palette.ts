// The jellyfish's colours: an accent and a mood give every role's colour, and every colour
// string a frame needs is built once per accent and mood.
import { trimWhiteSpace } from "../runtime-state";
import { BASE_COLOUR, MOOD_SHIFTS, NO_SHIFT, type Palette, type Rgb, ROLES } from "./tables";

const roundByte = (v: number): number => Math.min(255, Math.max(0, Math.round(v)));

const HEX3 = /^[0-9a-fA-F]{3}$/;
const HEX6 = /^[0-9a-fA-F]{6}$/;

export function parseAccent(accent: unknown): Rgb {
  if (typeof accent !== "string") return BASE_COLOUR;
  const hex = trimWhiteSpace(accent).replace("#", "");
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

export const clampAlpha = (a: number): number => (a < 0 ? 0 : a > 1 ? 1 : a);
const rgba = (c: Rgb, a: number): string => `rgba(${c[0]}, ${c[1]}, ${c[2]}, ${clampAlpha(a)})`;
const WHITE: Rgb = [255, 255, 255];

export type Stops = readonly (readonly [offset: number, colour: string])[];

export interface LimbStyles {
  stops: Stops;
  shadow: string;
  /** The stroke's shadow as a stroke of its own: the shadow colour at its alpha times the stops'. */
  glowStops: Stops;
  white: string;
}

/** Every colour string a frame needs, built once per accent and mood. */
export interface Styles {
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

export function stylesFor(accent: unknown, mood: unknown): Styles {
  if (cachedStyles === null || accent !== cachedAccent || mood !== cachedMood) {
    cachedStyles = buildStyles(accent, mood);
    cachedAccent = accent;
    cachedMood = mood;
  }
  return cachedStyles;
}

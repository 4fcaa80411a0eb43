// The seven parameters of the embeddable jellyfish and the rules that turn any input (a host's
// message, the page's query string, a partial update) into a valid set of them. Every operation
// here is total: bad input is repaired field by field, never rejected.

export const ACTIVITIES = ["idle", "walk", "think", "talk"] as const;
export const MOODS = ["neutral", "happy", "grumpy", "sleepy", "excited"] as const;
export type Activity = (typeof ACTIVITIES)[number];
export type Mood = (typeof MOODS)[number];

export const SCALE_MIN = 0.6;
export const SCALE_MAX = 2.4;
export const LABEL_MAX_UNITS = 48;
export const ACCENT_PATTERN = "^#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$";

export interface RuntimeState {
  activity: Activity;
  mood: Mood;
  accentColor: string;
  scale: number;
  soundEnabled: boolean;
  ambientParticles: boolean;
  label: string;
}

export const DEFAULT_RUNTIME_STATE: Readonly<RuntimeState> = Object.freeze({
  activity: "idle",
  mood: "neutral",
  accentColor: "#a7f4cf",
  scale: 1,
  soundEnabled: true,
  ambientParticles: true,
  label: "",
});

const FIELDS = Object.keys(DEFAULT_RUNTIME_STATE) as (keyof RuntimeState)[];

// The white space set is written out rather than left to String.prototype.trim, so that the
// published behaviour does not drift with the engine's Unicode tables.
const WS =
  "\\t\\n\\v\\f\\r \\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000\\ufeff";
const TRIM_RE = new RegExp(`^[${WS}]+|[${WS}]+$`, "g");

export function trimWhiteSpace(text: string): string {
  return text.replace(TRIM_RE, "");
}

const ACCENT_RE = new RegExp(ACCENT_PATTERN);
const DECIMAL_RE = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;

type Rec = Record<string, unknown>;

function isRecord(value: unknown): value is Rec {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function has(rec: Rec, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(rec, key);
}

function member(rec: Rec, key: string): unknown {
  return has(rec, key) ? rec[key] : undefined;
}

/**
 * Rounds to two decimals as printing the exact double with two fixed decimals would, an exact tie
 * going to the larger result. toFixed already works on the exact value but breaks ties away from
 * zero; ties are only possible for odd multiples of 1/8, so those are handled on their own.
 */
export function roundToHundredths(x: number): number {
  if (!Number.isFinite(x) || Math.abs(x) >= 1e21) return x;
  const eighths = x * 8;
  if (Number.isInteger(eighths) && eighths % 2 !== 0) {
    return (Math.floor(x * 100) + 1) / 100;
  }
  return Number(x.toFixed(2));
}

function pickWord<T extends string>(value: unknown, words: readonly T[], fallback: T): T {
  return typeof value === "string" && (words as readonly string[]).includes(value)
    ? (value as T)
    : fallback;
}

function normalizeAccent(value: unknown): string {
  if (typeof value !== "string") return DEFAULT_RUNTIME_STATE.accentColor;
  const trimmed = trimWhiteSpace(value);
  return ACCENT_RE.test(trimmed) ? trimmed : DEFAULT_RUNTIME_STATE.accentColor;
}

function normalizeScale(value: unknown): number {
  if (typeof value !== "number" || Number.isNaN(value)) return DEFAULT_RUNTIME_STATE.scale;
  return Math.min(SCALE_MAX, Math.max(SCALE_MIN, roundToHundredths(value)));
}

function normalizeLabel(value: unknown): string {
  // Cutting by UTF-16 code units may leave half of a surrogate pair at the end; that is accepted.
  return typeof value === "string" ? trimWhiteSpace(value).slice(0, LABEL_MAX_UNITS) : "";
}

export function normalizeRuntimeState(input?: unknown): RuntimeState {
  const rec: Rec = isRecord(input) ? input : {};
  const sound = member(rec, "soundEnabled");
  const particles = member(rec, "ambientParticles");
  return {
    activity: pickWord(member(rec, "activity"), ACTIVITIES, DEFAULT_RUNTIME_STATE.activity),
    mood: pickWord(member(rec, "mood"), MOODS, DEFAULT_RUNTIME_STATE.mood),
    accentColor: normalizeAccent(member(rec, "accentColor")),
    scale: normalizeScale(member(rec, "scale")),
    soundEnabled: typeof sound === "boolean" ? sound : true,
    ambientParticles: typeof particles === "boolean" ? particles : true,
    label: normalizeLabel(member(rec, "label")),
  };
}

/** Fields the patch names replace the base's, whatever their value; then the whole is normalised. */
export function mergeRuntimeState(base: unknown, patch?: unknown): RuntimeState {
  const from: Rec = isRecord(base) ? base : {};
  const over: Rec = isRecord(patch) ? patch : {};
  // Only the seven known names are copied, so a hostile key such as "__proto__" never reaches
  // an object's prototype.
  const merged: Rec = {};
  for (const key of FIELDS) {
    if (has(over, key)) merged[key] = over[key];
    else if (has(from, key)) merged[key] = from[key];
  }
  return normalizeRuntimeState(merged);
}

export function parseFlag(value: string | null | undefined): boolean | undefined {
  switch (value) {
    case "1":
    case "true":
    case "on":
      return true;
    case "0":
    case "false":
    case "off":
      return false;
    default:
      return undefined;
  }
}

/** Blank reads as 0, a plain decimal number as itself, anything else (hex, "Infinity") as NaN. */
export function readQueryNumber(text: string): number {
  const trimmed = trimWhiteSpace(text);
  if (trimmed === "") return 0;
  return DECIMAL_RE.test(trimmed) ? Number(trimmed) : NaN;
}

/** `query` is the address's query string (with or without its leading "?") or its parsed form. */
export function runtimeStateFromQuery(query: string | URLSearchParams): RuntimeState {
  const params = typeof query === "string" ? new URLSearchParams(query) : query;
  const input: Rec = {};
  const text = (key: string, field: keyof RuntimeState) => {
    const value = params.get(key);
    if (value !== null) input[field] = value;
  };
  text("activity", "activity");
  text("mood", "mood");
  if (params.has("color")) text("color", "accentColor");
  else text("accentColor", "accentColor");
  const scale = params.get("scale");
  if (scale !== null) input.scale = readQueryNumber(scale);
  const sound = parseFlag(params.get("sound"));
  if (sound !== undefined) input.soundEnabled = sound;
  const particles = parseFlag(params.get("particles"));
  if (particles !== undefined) input.ambientParticles = particles;
  text("label", "label");
  return normalizeRuntimeState(input);
}

// The click sound: two quick bubbles and a soft shallow-water tail, synthesised afresh for every
// click from oscillators and filtered noise. Priming on pointer-down wakes the audio output so it
// is running by the time the click arrives.

interface BubbleVoice {
  toneStart: number;
  tonePeak: number;
  toneEnd: number;
  toneGain: number;
  chirpStart: number;
  chirpPeak: number;
  chirpEnd: number;
  chirpGain: number;
  noiseStart: number;
  noiseEnd: number;
  noiseGain: number;
  duration: number;
}

const FIRST_BUBBLE: BubbleVoice = {
  toneStart: 240,
  tonePeak: 540,
  toneEnd: 360,
  toneGain: 0.42,
  chirpStart: 860,
  chirpPeak: 1480,
  chirpEnd: 980,
  chirpGain: 0.2,
  noiseStart: 1200,
  noiseEnd: 2300,
  noiseGain: 0.08,
  duration: 0.25,
};

const SECOND_BUBBLE: BubbleVoice = {
  toneStart: 320,
  tonePeak: 760,
  toneEnd: 470,
  toneGain: 0.28,
  chirpStart: 1180,
  chirpPeak: 1880,
  chirpEnd: 1260,
  chirpGain: 0.15,
  noiseStart: 1600,
  noiseEnd: 2900,
  noiseGain: 0.052,
  duration: 0.18,
};

const NOISE_SECONDS = 0.32;
const SILENT = 0.0001;

type AudioContextFactory = () => AudioContext;

let factory: AudioContextFactory | null | undefined;
let context: AudioContext | null | undefined;
let noise: AudioBuffer | null = null;

function platformFactory(): AudioContextFactory | null {
  const g = globalThis as typeof globalThis & { webkitAudioContext?: typeof AudioContext };
  const Ctor = g.AudioContext ?? g.webkitAudioContext;
  return Ctor ? () => new Ctor() : null;
}

/** The page's one audio context, created on first need; none when the platform has none. */
function audioContext(): AudioContext | null {
  if (context !== undefined) return context;
  const make = factory === undefined ? platformFactory() : factory;
  if (!make) return (context = null);
  try {
    context = make();
  } catch {
    // A refused construction (too many contexts, policy) is not remembered: the next click retries.
    return null;
  }
  return context;
}

/** Linearly fading noise, 0.32 s long; rebuilt only when the output's sample rate changes. */
function noiseBuffer(ctx: AudioContext): AudioBuffer {
  if (noise && noise.sampleRate === ctx.sampleRate) return noise;
  const length = Math.floor(ctx.sampleRate * NOISE_SECONDS);
  const buffer = ctx.createBuffer(1, length, ctx.sampleRate);
  const data = buffer.getChannelData(0);
  for (let i = 0; i < length; i++) data[i] = (Math.random() * 2 - 1) * (1 - i / length);
  noise = buffer;
  return buffer;
}

/** Sets `value` at the first time, then ramps exponentially through each further [value, time]. */
function envelope(
  param: AudioParam,
  start: number,
  at: number,
  ...ramps: [number, number][]
): void {
  param.setValueAtTime(start, at);
  for (const [value, time] of ramps) param.exponentialRampToValueAtTime(value, time);
}

function filter(ctx: AudioContext, type: BiquadFilterType, q: number): BiquadFilterNode {
  const node = ctx.createBiquadFilter();
  node.type = type;
  node.Q.value = q;
  return node;
}

function oscillator(ctx: AudioContext, type: OscillatorType): OscillatorNode {
  const node = ctx.createOscillator();
  node.type = type;
  return node;
}

function noiseSource(ctx: AudioContext): AudioBufferSourceNode {
  const node = ctx.createBufferSource();
  node.buffer = noiseBuffer(ctx);
  node.loop = false;
  return node;
}

function chain(...nodes: AudioNode[]): void {
  for (let i = 1; i < nodes.length; i++) nodes[i - 1].connect(nodes[i]);
}

function scheduleBubble(ctx: AudioContext, out: AudioNode, a: number, v: BubbleVoice): void {
  const d = v.duration;

  const tone = oscillator(ctx, "sine");
  envelope(tone.frequency, v.toneStart, a, [v.tonePeak, a + 0.34 * d], [v.toneEnd, a + d]);
  const toneFilter = filter(ctx, "lowpass", 1.6);
  toneFilter.frequency.setValueAtTime(3.1 * v.tonePeak, a);
  const toneGain = ctx.createGain();
  envelope(toneGain.gain, SILENT, a, [v.toneGain, a + 0.018], [SILENT, a + d + 0.03]);
  chain(tone, toneFilter, toneGain, out);
  tone.start(a);
  tone.stop(a + d + 0.05);

  // Until its first event the chirp sits at the oscillator's default 440 Hz, but it is silent then.
  const chirp = oscillator(ctx, "triangle");
  envelope(
    chirp.frequency,
    v.chirpStart,
    a + 0.012,
    [v.chirpPeak, a + 0.28 * d],
    [v.chirpEnd, a + 0.74 * d],
  );
  const chirpFilter = filter(ctx, "bandpass", 2.4);
  chirpFilter.frequency.setValueAtTime(v.chirpPeak, a);
  const chirpGain = ctx.createGain();
  envelope(chirpGain.gain, SILENT, a, [v.chirpGain, a + 0.02], [SILENT, a + 0.86 * d]);
  chain(chirp, chirpFilter, chirpGain, out);
  chirp.start(a + 0.008);
  chirp.stop(a + 0.92 * d);

  const hiss = noiseSource(ctx);
  const hissFilter = filter(ctx, "bandpass", 1.1);
  envelope(hissFilter.frequency, v.noiseStart, a, [v.noiseEnd, a + 0.68 * d]);
  const hissGain = ctx.createGain();
  envelope(hissGain.gain, SILENT, a, [v.noiseGain, a + 0.014], [SILENT, a + 0.82 * d]);
  chain(hiss, hissFilter, hissGain, out);
  hiss.start(a);
  hiss.stop(a + 0.9 * d);
}

function scheduleWaterTail(ctx: AudioContext, out: AudioNode, a: number): void {
  const source = noiseSource(ctx);
  const lowpass = filter(ctx, "lowpass", 0.3);
  envelope(lowpass.frequency, 1800, a, [900, a + 0.22], [420, a + 0.74]);
  const bandpass = filter(ctx, "bandpass", 0.45);
  envelope(bandpass.frequency, 720, a, [560, a + 0.26], [340, a + 0.68]);
  const gain = ctx.createGain();
  envelope(gain.gain, SILENT, a, [0.046, a + 0.06], [0.022, a + 0.24], [SILENT, a + 0.78]);
  chain(source, lowpass, bandpass, gain, out);
  // The buffer lasts 0.32 s and does not loop, so the source falls silent long before its stop.
  source.start(a);
  source.stop(a + 0.82);
}

function scheduleLowTail(ctx: AudioContext, out: AudioNode, a: number): void {
  const tone = oscillator(ctx, "sine");
  envelope(tone.frequency, 430, a, [300, a + 0.22], [220, a + 0.76]);
  const lowpass = filter(ctx, "lowpass", 0.2);
  envelope(lowpass.frequency, 980, a, [540, a + 0.34], [300, a + 0.82]);
  const gain = ctx.createGain();
  envelope(gain.gain, SILENT, a, [0.038, a + 0.07], [0.018, a + 0.28], [SILENT, a + 0.86]);
  chain(tone, lowpass, gain, out);

  // A slow wobble added to the output gain gives the tail its tremolo.
  const wobble = oscillator(ctx, "sine");
  wobble.frequency.value = 3.4;
  const depth = ctx.createGain();
  envelope(depth.gain, 0.012, a, [0.022, a + 0.22], [SILENT, a + 0.82]);
  wobble.connect(depth);
  depth.connect(gain.gain);

  tone.start(a);
  wobble.start(a);
  tone.stop(a + 0.88);
  wobble.stop(a + 0.88);
}

function synthesise(ctx: AudioContext): void {
  const t0 = ctx.currentTime + 0.01;
  const master = ctx.createGain();
  const compressor = ctx.createDynamicsCompressor();
  compressor.threshold.value = -28;
  compressor.knee.value = 14;
  compressor.ratio.value = 4.2;
  compressor.attack.value = 0.002;
  compressor.release.value = 0.18;
  envelope(master.gain, 0.9, t0, [0.62, t0 + 0.18], [SILENT, t0 + 0.62]);
  master.connect(compressor);
  compressor.connect(ctx.destination);

  scheduleBubble(ctx, master, t0, FIRST_BUBBLE);
  scheduleBubble(ctx, master, t0 + 0.11, SECOND_BUBBLE);
  scheduleWaterTail(ctx, master, t0 + 0.05);
  scheduleLowTail(ctx, master, t0 + 0.08);

  // Sources end on their own schedule; only the shared chain needs detaching.
  const delay = Math.max(0, (t0 + 1.14 - ctx.currentTime) * 1000 + 90);
  setTimeout(() => {
    master.disconnect();
    compressor.disconnect();
  }, delay);
}

function ignore(): void {}

/** Wakes the audio output early (on pointer-down), so the click's sound starts on time. */
export function primeBubbleSfx(): void {
  const ctx = audioContext();
  if (ctx && ctx.state === "suspended") ctx.resume().then(ignore, ignore);
}

/** Plays one bubble sound; waits for a suspended output to resume, and stays silent if it won't. */
export function playBubbleSfx(): void {
  const ctx = audioContext();
  if (!ctx) return;
  if (ctx.state === "running") {
    synthesise(ctx);
    return;
  }
  ctx.resume().then(() => synthesise(ctx), ignore);
}

/**
 * Tests hand in their own audio context factory (null: the platform has none) and start afresh;
 * undefined goes back to the platform's.
 */
export function __setAudioContextFactoryForTests(
  make: AudioContextFactory | null | undefined,
): void {
  factory = make;
  context = undefined;
  noise = null;
}

/** `bubbleSfx`: the two operations as one value, for callers that pass the module around. */
export const bubbleSfx = Object.freeze({ prime: primeBubbleSfx, play: playBubbleSfx });

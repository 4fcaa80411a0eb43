import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { __setAudioContextFactoryForTests, playBubbleSfx, primeBubbleSfx } from "./bubble-sfx";

// ---------------------------------------------------------------------------------------------
// A recording audio graph: nodes remember what they are connected to and every scheduled event.

type Event = [kind: "set" | "exp", value: number, time: number];

class FakeParam {
  events: Event[] = [];
  constructor(
    readonly owner: FakeNode,
    readonly name: string,
    public value: number,
  ) {}
  setValueAtTime(value: number, time: number) {
    this.events.push(["set", value, time]);
    return this;
  }
  exponentialRampToValueAtTime(value: number, time: number) {
    this.events.push(["exp", value, time]);
    return this;
  }
}

class FakeNode {
  connections: (FakeNode | FakeParam)[] = [];
  disconnected = false;
  type?: string;
  buffer?: FakeBuffer;
  loop?: boolean;
  started?: number;
  stopped?: number;
  params: Record<string, FakeParam> = {};
  constructor(
    readonly kind: string,
    params: Record<string, number> = {},
  ) {
    for (const [name, value] of Object.entries(params))
      this.params[name] = new FakeParam(this, name, value);
    Object.assign(this, this.params);
  }
  connect(target: FakeNode | FakeParam) {
    this.connections.push(target);
    return target;
  }
  disconnect() {
    this.disconnected = true;
  }
  start(time: number) {
    this.started = time;
  }
  stop(time: number) {
    this.stopped = time;
  }
}

class FakeBuffer {
  readonly data: Float32Array;
  constructor(
    readonly numberOfChannels: number,
    readonly length: number,
    readonly sampleRate: number,
  ) {
    this.data = new Float32Array(length);
  }
  getChannelData(channel: number) {
    if (channel !== 0) throw new Error("mono");
    return this.data;
  }
}

class FakeAudioContext {
  state: "suspended" | "running" | "closed" = "running";
  currentTime = 2.5;
  sampleRate = 48000;
  destination = new FakeNode("destination");
  nodes: FakeNode[] = [];
  buffers: FakeBuffer[] = [];
  resumes = 0;
  resumeResult: "ok" | "fail" = "ok";
  resume() {
    this.resumes++;
    if (this.resumeResult === "fail") return Promise.reject(new Error("not allowed"));
    this.state = "running";
    return Promise.resolve();
  }
  private add(node: FakeNode) {
    this.nodes.push(node);
    return node;
  }
  createGain() {
    return this.add(new FakeNode("gain", { gain: 1 }));
  }
  createOscillator() {
    return this.add(new FakeNode("oscillator", { frequency: 440 }));
  }
  createBiquadFilter() {
    return this.add(new FakeNode("biquad", { frequency: 350, Q: 1 }));
  }
  createBufferSource() {
    return this.add(new FakeNode("bufferSource"));
  }
  createDynamicsCompressor() {
    return this.add(
      new FakeNode("compressor", {
        threshold: -24,
        knee: 30,
        ratio: 12,
        attack: 0.003,
        release: 0.25,
      }),
    );
  }
  createBuffer(channels: number, length: number, rate: number) {
    const buffer = new FakeBuffer(channels, length, rate);
    this.buffers.push(buffer);
    return buffer;
  }
}

let contexts: FakeAudioContext[] = [];
function useFakeAudio(setup: (ctx: FakeAudioContext) => void = () => {}) {
  contexts = [];
  __setAudioContextFactoryForTests(() => {
    const ctx = new FakeAudioContext();
    setup(ctx);
    contexts.push(ctx);
    return ctx as unknown as AudioContext;
  });
}

const flush = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
const sources = (ctx: FakeAudioContext) =>
  ctx.nodes.filter((n) => n.kind === "oscillator" || n.kind === "bufferSource");

// ---------------------------------------------------------------------------------------------
// Describing a played graph: every source with the chain it runs through, down to where it ends.

const r = (x: number) => Math.round(x * 1e9) / 1e9;
const ev = (events: Event[]) => events.map(([k, v, t]) => [k, r(v), r(t)]);

function describeNode(node: FakeNode) {
  const out: Record<string, unknown> = { kind: node.kind === "biquad" ? node.type : node.kind };
  for (const [name, param] of Object.entries(node.params)) {
    out[name] = param.events.length ? ev(param.events) : r(param.value);
  }
  return out;
}

function voice(source: FakeNode, master: FakeNode) {
  const chain: unknown[] = [];
  let at: FakeNode | FakeParam = source.connections[0];
  for (;;) {
    if (at === master) {
      chain.push("master");
      break;
    }
    if (at instanceof FakeParam) {
      chain.push({ into: at.name, of: describeNode(at.owner) });
      break;
    }
    chain.push(describeNode(at));
    expect(at.connections).toHaveLength(1);
    at = at.connections[0];
  }
  return {
    source: source.kind === "oscillator" ? source.type : "noise",
    ...(source.kind === "oscillator"
      ? { frequency: describeNode(source).frequency }
      : { loop: source.loop }),
    start: r(source.started!),
    stop: r(source.stopped!),
    chain,
  };
}

// The expected graph, written out from the sound's recipe.
const set = (v: number, t: number) => ["set", r(v), r(t)];
const exp = (v: number, t: number) => ["exp", r(v), r(t)];
const gain = (...gainEvents: unknown[]) => ({ kind: "gain", gain: gainEvents });
const filt = (kind: string, frequency: unknown[], Q: number) => ({ kind, frequency, Q });

function bubble(a: number, p: number[]) {
  const [
    toneStart,
    tonePeak,
    toneEnd,
    toneGain,
    chirpStart,
    chirpPeak,
    chirpEnd,
    chirpGain,
    noiseStart,
    noiseEnd,
    noiseGain,
    d,
  ] = p;
  return [
    {
      source: "sine",
      frequency: [set(toneStart, a), exp(tonePeak, a + 0.34 * d), exp(toneEnd, a + d)],
      start: r(a),
      stop: r(a + d + 0.05),
      chain: [
        filt("lowpass", [set(3.1 * tonePeak, a)], 1.6),
        gain(set(0.0001, a), exp(toneGain, a + 0.018), exp(0.0001, a + d + 0.03)),
        "master",
      ],
    },
    {
      source: "triangle",
      frequency: [
        set(chirpStart, a + 0.012),
        exp(chirpPeak, a + 0.28 * d),
        exp(chirpEnd, a + 0.74 * d),
      ],
      start: r(a + 0.008),
      stop: r(a + 0.92 * d),
      chain: [
        filt("bandpass", [set(chirpPeak, a)], 2.4),
        gain(set(0.0001, a), exp(chirpGain, a + 0.02), exp(0.0001, a + 0.86 * d)),
        "master",
      ],
    },
    {
      source: "noise",
      loop: false,
      start: r(a),
      stop: r(a + 0.9 * d),
      chain: [
        filt("bandpass", [set(noiseStart, a), exp(noiseEnd, a + 0.68 * d)], 1.1),
        gain(set(0.0001, a), exp(noiseGain, a + 0.014), exp(0.0001, a + 0.82 * d)),
        "master",
      ],
    },
  ];
}

function expectedVoices(t0: number) {
  const water = t0 + 0.05;
  const low = t0 + 0.08;
  const lowGain = gain(
    set(0.0001, low),
    exp(0.038, low + 0.07),
    exp(0.018, low + 0.28),
    exp(0.0001, low + 0.86),
  );
  return [
    ...bubble(t0, [240, 540, 360, 0.42, 860, 1480, 980, 0.2, 1200, 2300, 0.08, 0.25]),
    ...bubble(t0 + 0.11, [320, 760, 470, 0.28, 1180, 1880, 1260, 0.15, 1600, 2900, 0.052, 0.18]),
    {
      source: "noise",
      loop: false,
      start: r(water),
      stop: r(water + 0.82),
      chain: [
        filt("lowpass", [set(1800, water), exp(900, water + 0.22), exp(420, water + 0.74)], 0.3),
        filt("bandpass", [set(720, water), exp(560, water + 0.26), exp(340, water + 0.68)], 0.45),
        gain(
          set(0.0001, water),
          exp(0.046, water + 0.06),
          exp(0.022, water + 0.24),
          exp(0.0001, water + 0.78),
        ),
        "master",
      ],
    },
    {
      source: "sine",
      frequency: [set(430, low), exp(300, low + 0.22), exp(220, low + 0.76)],
      start: r(low),
      stop: r(low + 0.88),
      chain: [
        filt("lowpass", [set(980, low), exp(540, low + 0.34), exp(300, low + 0.82)], 0.2),
        lowGain,
        "master",
      ],
    },
    {
      source: "sine",
      frequency: 3.4,
      start: r(low),
      stop: r(low + 0.88),
      chain: [
        gain(set(0.012, low), exp(0.022, low + 0.22), exp(0.0001, low + 0.82)),
        { into: "gain", of: lowGain },
      ],
    },
  ];
}

// ---------------------------------------------------------------------------------------------

describe("bubble sound", () => {
  beforeEach(() => useFakeAudio());
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
    __setAudioContextFactoryForTests(undefined);
  });

  test("one play schedules the master chain and the four voices as the recipe says", () => {
    playBubbleSfx();
    const [ctx] = contexts;
    const t0 = 2.51;
    const master = ctx.nodes[0];
    const compressor = ctx.nodes[1];
    expect(describeNode(master)).toEqual(
      gain(set(0.9, t0), exp(0.62, t0 + 0.18), exp(0.0001, t0 + 0.62)),
    );
    expect(describeNode(compressor)).toEqual({
      kind: "compressor",
      threshold: -28,
      knee: 14,
      ratio: 4.2,
      attack: 0.002,
      release: 0.18,
    });
    expect(master.connections).toEqual([compressor]);
    expect(compressor.connections).toEqual([ctx.destination]);

    // Sources in scheduling order: first bubble, second bubble, water tail, low tail and its wobble.
    const played = sources(ctx).map((s) => voice(s, master));
    expect(played).toEqual(expectedVoices(t0));
    // Every node belongs to exactly one voice or the master chain: nothing dangles.
    const reached = new Set<FakeNode>([master, compressor]);
    for (const s of sources(ctx)) {
      for (
        let at: FakeNode | FakeParam = s;
        at instanceof FakeNode && at !== master;
        at = at.connections[0]
      )
        reached.add(at);
    }
    expect(reached.size).toBe(ctx.nodes.length);
  });

  test("the noise buffer: floor(rate × 0.32) fading frames, shared, rebuilt for a new rate", () => {
    vi.spyOn(Math, "random").mockReturnValue(0.75);
    playBubbleSfx();
    const [ctx] = contexts;
    expect(ctx.buffers.map((b) => [b.numberOfChannels, b.length, b.sampleRate])).toEqual([
      [1, 15360, 48000],
    ]);
    const data = ctx.buffers[0].data;
    for (const i of [0, 1, 7680, 15359]) expect(data[i]).toBeCloseTo(0.5 * (1 - i / 15360), 6);
    const noiseVoices = () => ctx.nodes.filter((n) => n.kind === "bufferSource");
    expect(noiseVoices()).toHaveLength(3);
    expect(noiseVoices().every((n) => n.buffer === ctx.buffers[0])).toBe(true);

    playBubbleSfx();
    expect(ctx.buffers).toHaveLength(1);
    expect(noiseVoices()).toHaveLength(6);

    ctx.sampleRate = 44100;
    playBubbleSfx();
    expect(ctx.buffers.map((b) => [b.length, b.sampleRate])).toEqual([
      [15360, 48000],
      [14112, 44100],
    ]);
    expect(
      noiseVoices()
        .slice(6)
        .every((n) => n.buffer === ctx.buffers[1]),
    ).toBe(true);
  });

  test("unseeded noise stays within its fading bound", () => {
    playBubbleSfx();
    const { data, length } = contexts[0].buffers[0];
    expect(data.every((v, i) => Math.abs(v) <= 1 - i / length + 1e-7)).toBe(true);
    expect(data.slice(0, 100).some((v) => Math.abs(v) > 0.1)).toBe(true);
  });

  test("one audio context per page, however many plays and primes", () => {
    primeBubbleSfx();
    playBubbleSfx();
    playBubbleSfx();
    expect(contexts).toHaveLength(1);
    // Two plays, two complete and independent graphs.
    expect(contexts[0].nodes.filter((n) => n.kind === "compressor")).toHaveLength(2);
  });

  test("playing while suspended resumes first, then plays the complete sound", async () => {
    useFakeAudio((ctx) => (ctx.state = "suspended"));
    playBubbleSfx();
    const [ctx] = contexts;
    expect(ctx.resumes).toBe(1);
    expect(ctx.nodes).toHaveLength(0);
    await flush();
    expect(sources(ctx).map((s) => voice(s, ctx.nodes[0]))).toEqual(expectedVoices(2.51));
  });

  test("a failed resume plays nothing and reports nothing", async () => {
    useFakeAudio((ctx) => {
      ctx.state = "suspended";
      ctx.resumeResult = "fail";
    });
    const errors = vi.spyOn(console, "error");
    playBubbleSfx();
    primeBubbleSfx();
    await flush();
    expect(contexts[0].resumes).toBe(2);
    expect(contexts[0].nodes).toHaveLength(0);
    expect(errors).not.toHaveBeenCalled();
  });

  test.each([
    ["suspended", 1],
    ["running", 0],
    ["closed", 0],
  ] as const)(
    "priming a %s context resumes it %d times and plays nothing",
    async (state, resumes) => {
      useFakeAudio((ctx) => (ctx.state = state));
      primeBubbleSfx();
      await flush();
      expect(contexts[0].resumes).toBe(resumes);
      expect(contexts[0].nodes).toHaveLength(0);
    },
  );

  test("without an audio context both operations do nothing", () => {
    __setAudioContextFactoryForTests(null);
    expect(() => {
      primeBubbleSfx();
      playBubbleSfx();
    }).not.toThrow();
    // This test runner has no Web Audio at all: the platform default finds none either.
    __setAudioContextFactoryForTests(undefined);
    expect(() => playBubbleSfx()).not.toThrow();
  });

  test("the clean-up timer detaches the master gain and the compressor, and nothing else", () => {
    vi.useFakeTimers();
    playBubbleSfx();
    const [ctx] = contexts;
    // (t0 + 1.14 − now) s + 90 ms = (2.51 + 1.14 − 2.5) × 1000 + 90 ≈ 1240 ms.
    vi.advanceTimersByTime(1235);
    expect(ctx.nodes.some((n) => n.disconnected)).toBe(false);
    vi.advanceTimersByTime(10);
    expect(ctx.nodes.filter((n) => n.disconnected).map((n) => n.kind)).toEqual([
      "gain",
      "compressor",
    ]);
    expect(ctx.nodes[0].disconnected && ctx.nodes[1].disconnected).toBe(true);
  });
});

// @vitest-environment jsdom
import { describe, expect, test, vi } from "vitest";
import {
  JellyfishCanvas,
  computePalette,
  drawFrame,
  type FrameEnv,
  type JellyfishHost,
  type JellyfishInputs,
  type Palette,
} from "./jellyfish";

// ---------------------------------------------------------------------------------------------
// A 2D context that records every call and property write, with gradients named in order.

type Op = unknown[];

function recordingContext(pixelAlpha = 255) {
  const ops: Op[] = [];
  let gradients = 0;
  const props: Record<string, unknown> = {};
  const gradient = (kind: string, args: unknown[]) => {
    const name = `${kind}#${gradients++}`;
    ops.push([kind, name, ...args]);
    return {
      name,
      addColorStop: (offset: number, colour: string) => ops.push(["stop", name, offset, colour]),
    };
  };
  const ctx = new Proxy(props, {
    get(_target, key: string) {
      if (key in props) return props[key];
      if (key === "createLinearGradient" || key === "createRadialGradient")
        return (...args: unknown[]) => gradient(key, args);
      if (key === "getImageData")
        return () => ({ data: new Uint8ClampedArray([255, 255, 255, pixelAlpha]) });
      return (...args: unknown[]) => {
        ops.push([key, ...args]);
      };
    },
    set(_target, key: string, value: unknown) {
      props[key] = value;
      ops.push([
        "set",
        key,
        typeof value === "object" && value !== null ? (value as { name: string }).name : value,
      ]);
      return true;
    },
  });
  return { ctx: ctx as unknown as CanvasRenderingContext2D, ops };
}

const NO_MOTION = { tilt: 0, swayBoost: 0 };
const ENV: FrameEnv = { ratio: 1, windows: false };

function record(t: number, inputs: JellyfishInputs, env: FrameEnv = ENV, motion = NO_MOTION): Op[] {
  const { ctx, ops } = recordingContext();
  drawFrame(ctx, t, inputs, motion, env);
  return ops;
}

/** Names the layer each drawing call belongs to, collapsing runs. */
function layers(ops: Op[]): string[] {
  const out: string[] = [];
  const push = (name: string) => out[out.length - 1] !== name && out.push(name);
  for (const op of ops) {
    if (op[0] === "arc") push("particles");
    else if (op[0] === "translate") push("body origin");
    else if (op[0] === "createRadialGradient" && op[2] === 0 && op[3] === 2) push("glow");
    else if (op[0] === "createLinearGradient" && op[3] === 12) push("oral arms");
    else if (op[0] === "createLinearGradient" && op[3] === 16) push("tentacles");
    else if (op[0] === "createRadialGradient" && op[2] === -10) push("bell");
  }
  return out;
}

/** Gradient names restart at 0, so that a slice of a longer recording compares with a fresh one. */
function renumbered(ops: Op[]): Op[] {
  const names = new Map<unknown, string>();
  const rename = (v: unknown) => {
    if (typeof v !== "string" || !/^create\w+Gradient#\d+$/.test(v)) return v;
    if (!names.has(v)) names.set(v, v.replace(/#\d+$/, `#${names.size}`));
    return names.get(v);
  };
  return ops.map((op) => op.map(rename));
}

const rgbaOf = (ops: Op[], gradient: string) =>
  ops.filter((op) => op[0] === "stop" && op[1] === gradient).map((op) => [op[2], op[3]]);

// ---------------------------------------------------------------------------------------------

describe("palette", () => {
  test("the worked example, and any unparseable accent, give the base colours", () => {
    const expected: Palette = {
      vivid: [141, 255, 255],
      core: [191, 255, 255],
      shell: [153, 254, 255],
      deep: [107, 213, 221],
      rim: [219, 255, 255],
      outline: [96, 187, 193],
      vein: [182, 255, 255],
      tentacle: [150, 254, 255],
      oral: [164, 255, 255],
      glow: [135, 253, 250],
      spark: [225, 255, 255],
    };
    for (const accent of [
      "#92ecff",
      " 92ECFF\t",
      "blue",
      "#12345",
      "#a7f4cf80",
      "",
      undefined,
      42,
      null,
    ]) {
      expect(computePalette(accent, "neutral"), String(accent)).toEqual(expected);
    }
  });

  test.each([
    ["#a7f4cf", "neutral", [168, 255, 248]],
    ["#ABC", "neutral", computePalette("#aabbcc", "neutral").vivid],
    ["ab#c", "neutral", computePalette("#aabbcc", "neutral").vivid],
    ["#92ecff", "Happy", [141, 255, 255]],
    ["#92ecff", "toString", [141, 255, 255]],
    ["#000000", "neutral", [9, 33, 41]],
  ] as const)("%s %s gives the vivid colour %j", (accent, mood, vivid) => {
    expect(computePalette(accent, mood).vivid).toEqual(vivid);
  });

  // The mood is added to (146, 236, 255) and clamped before the colour is made vivid.
  test.each([
    ["happy", "#98f8ff"],
    ["grumpy", "#82e2f9"],
    ["sleepy", "#7ce0ff"],
    ["excited", "#9cffff"],
  ])("%s shifts the accent to %s", (mood, shifted) => {
    expect(computePalette("#92ecff", mood)).toEqual(computePalette(shifted, "neutral"));
    expect(computePalette("#92ecff", mood)).not.toEqual(computePalette("#92ecff", "neutral"));
  });

  test("#ABC and #aabbcc draw the same frame; so does an unknown mood and neutral", () => {
    expect(record(1, { accentColor: "#ABC" })).toEqual(record(1, { accentColor: "#aabbcc" }));
    expect(record(1, { mood: "angry" })).toEqual(record(1, { mood: "neutral" }));
  });

  test("no inputs draw idle, neutral, #c8f6ff, with particles", () => {
    expect(record(2.5, {})).toEqual(
      record(2.5, {
        activity: "idle",
        mood: "neutral",
        accentColor: "#c8f6ff",
        ambientParticles: true,
      }),
    );
    expect(record(2.5, {})).not.toEqual(record(2.5, { accentColor: "#92ecff" }));
  });
});

describe("drawFrame", () => {
  test("draws particles, then glow, oral arms, tentacles and the bell in body coordinates", () => {
    const ops = record(3, {});
    expect(layers(ops)).toEqual([
      "particles",
      "body origin",
      "glow",
      "oral arms",
      "tentacles",
      "bell",
    ]);
    expect(ops.filter((op) => op[0] === "arc")).toHaveLength(10);
    expect(ops.filter((op) => op[0] === "createLinearGradient" && op[3] === 12)).toHaveLength(4);
    expect(ops.filter((op) => op[0] === "createLinearGradient" && op[3] === 16)).toHaveLength(7);
    expect(ops[0]).toEqual(["setTransform", 1, 0, 0, 1, 0, 0]);
    expect(ops[1]).toEqual(["clearRect", 0, 0, 150, 184]);
    expect(ops.at(-1)).toEqual(["restore"]);
  });

  test.each([
    ["ambientParticles false", { ambientParticles: false }, ENV],
    ["a Windows user agent", {}, { ratio: 1, windows: true }],
  ] as const)("%s draws no particles", (_name, inputs, env) => {
    const ops = record(3, inputs, env);
    expect(ops.some((op) => op[0] === "arc")).toBe(false);
    expect(layers(ops)).toEqual(["body origin", "glow", "oral arms", "tentacles", "bell"]);
  });

  test("the body origin floats with time; think lifts it 3 pixels", () => {
    const origin = (t: number, activity?: string) =>
      record(t, { activity })
        .find((op) => op[0] === "translate")!
        .slice(1);
    const at0 = 75 + Math.sin(1.2) * 2.4;
    const y0 = 68 + Math.cos(0.8) * 5.8;
    expect(origin(0)).toEqual([at0, y0]);
    expect(origin(0, "think")).toEqual([at0, y0 - 3]);
    const t = 7.25;
    const [x, y] = origin(t, "walk");
    expect(x).toBeCloseTo(75 + Math.sin(1.2 * 1.16 * t) * 5.4 + Math.sin(0.45 * t + 1.2) * 2.4, 10);
    expect(y).toBeCloseTo(68 + Math.cos(0.92 * 1.16 * t + 0.8) * 5.8, 10);
    expect(record(t, { activity: "THINK" })).toEqual(record(t, { activity: "idle" }));
    expect(record(t, { activity: "nap" })).toEqual(record(t, {}));
  });

  test("tilt rotates the body; the frame uses the pixel ratio", () => {
    const ops = record(1, {}, { ratio: 2, windows: false }, { tilt: 0.2, swayBoost: 0 });
    expect(ops[0]).toEqual(["setTransform", 2, 0, 0, 2, 0, 0]);
    expect(ops.find((op) => op[0] === "rotate")).toEqual(["rotate", 0.2]);
  });

  test("the bell outline follows the pulse, the arm strokes their widths and colours", () => {
    // At t = π/3 the idle pulse (speed 1.5) is at its peak: P = 1.08.
    const t = Math.PI / 3;
    const ops = record(t, { accentColor: "#92ecff" });
    const bellStart = ops.findIndex((op) => op[0] === "createRadialGradient" && op[2] === -10);
    const moveTo = ops
      .slice(0, bellStart)
      .filter((op) => op[0] === "moveTo")
      .at(-1)!;
    expect(moveTo[1]).toBeCloseTo(-46 * 1.08, 10);
    expect(moveTo[2]).toBeCloseTo(4 + Math.sin(1.3 * t) * 0.8, 10);
    expect(rgbaOf(ops, ops[bellStart][1] as string)).toEqual([
      [0, "rgba(255, 255, 255, 0.88)"],
      [0.18, "rgba(191, 255, 255, 0.62)"],
      [0.52, "rgba(153, 254, 255, 0.44)"],
      [0.82, "rgba(107, 213, 221, 0.18)"],
      [1, "rgba(107, 213, 221, 0.06)"],
    ]);
    const widths = ops.filter((op) => op[0] === "set" && op[1] === "lineWidth").map((op) => op[2]);
    // Oral arm 1 (thickness 7.5) then tentacle 5 (thickness 2: the inner width floors at 0.9).
    expect(widths.slice(0, 2)).toEqual([7.5 + 0.9, 7.5 * 0.52]);
    expect(widths.slice(16, 18)).toEqual([2 + 0.7, 0.9]);
    const firstArm = ops.find((op) => op[0] === "createLinearGradient")!;
    expect(firstArm.slice(2, 4)).toEqual([-18, 12]);
    expect(rgbaOf(ops, firstArm[1] as string).map((s) => s[0])).toEqual([0, 0.55, 1]);
    expect(rgbaOf(ops, firstArm[1] as string)[1][1]).toBe("rgba(164, 255, 255, 0.48)");
  });

  describe("particle glow sprites", () => {
    function spriteFactory(pixelAlpha = 255) {
      const made: { width: number; height: number; ops: Op[] }[] = [];
      const make = (width: number, height: number) => {
        const { ctx, ops } = recordingContext(pixelAlpha);
        const sprite = { width, height, ops, getContext: () => ctx };
        made.push(sprite);
        return sprite as unknown as HTMLCanvasElement;
      };
      return { made, make };
    }

    test("each particle's shadow is blurred once into a sprite, stamped at the square of the particle's alpha, then the disc is filled", () => {
      const { made, make } = spriteFactory();
      const env: FrameEnv = { ratio: 2, windows: false, createCanvas: make };
      const { ctx, ops } = recordingContext();
      drawFrame(ctx, 1.5, { accentColor: "#92ecff" }, NO_MOTION, env);
      // Radius 1.1 at ratio 2: ceil(2.2) + 12 = 15 pixels either side.
      expect(made).toHaveLength(10);
      expect([made[0].width, made[0].height]).toEqual([30, 30]);
      expect(made[0].ops.filter((op) => op[0] !== "getImageData")).toEqual([
        ["beginPath"],
        ["arc", 15 - 4096, 15, 1.1 * 2, 0, Math.PI * 2],
        ["set", "fillStyle", "#fff"],
        ["set", "shadowColor", "rgba(225, 255, 255, 0.7)"],
        ["set", "shadowBlur", 5],
        ["set", "shadowOffsetX", 4096],
        ["fill"],
      ]);

      // The first particle: the sprite's shadow (colour alpha 0.7 of an opaque disc) stamped at a·a,
      // as a disc filled at alpha a throws a shadow of 0.7·a·a; then the disc at alpha a.
      const t = 1.5;
      const x = 18 + Math.sin(0.38 * t + 0.2) * 3.2;
      const y = 20 + Math.cos(0.75 * 0.38 * t + 0.2) * 8.4;
      const a = 0.4 * (0.55 + 0.45 * Math.sin(0.9 * t + 0.2) ** 2);
      const first = ops.findIndex((op) => op[0] === "drawImage");
      expect(ops.slice(first - 1, first + 6)).toEqual([
        ["set", "globalAlpha", a * a],
        ["drawImage", made[0], x - 7.5, y - 7.5, 15, 15],
        ["set", "globalAlpha", 1],
        ["beginPath"],
        ["arc", x, y, 1.1, 0, Math.PI * 2],
        ["set", "fillStyle", `rgba(225, 255, 255, ${a})`],
        ["fill"],
      ]);
      expect(ops.filter((op) => op[0] === "drawImage")).toHaveLength(10);
      expect(
        ops
          .slice(
            0,
            ops.findIndex((op) => op[0] === "translate"),
          )
          .some((op) => op[1] === "shadowColor"),
      ).toBe(false);

      drawFrame(ctx, 1.6, { accentColor: "#92ecff" }, NO_MOTION, env);
      expect(made).toHaveLength(10);
      drawFrame(ctx, 1.7, { accentColor: "#ff0000" }, NO_MOTION, env);
      expect(made).toHaveLength(20);
      drawFrame(ctx, 1.8, { accentColor: "#ff0000" }, NO_MOTION, { ...env, ratio: 1 });
      expect(made).toHaveLength(30);
    });

    test("an engine that leaves the sprite empty gets live shadows", () => {
      const { make } = spriteFactory(0);
      const ops = record(
        1.5,
        { accentColor: "#92ecff" },
        { ratio: 1, windows: false, createCanvas: make },
      );
      const particles = (o: Op[]) =>
        o.slice(
          0,
          o.findIndex((op) => op[0] === "translate"),
        );
      expect(particles(ops).some((op) => op[0] === "drawImage")).toBe(false);
      expect(particles(ops)).toEqual(particles(record(1.5, { accentColor: "#92ecff" })));
    });
  });

  test("each limb group's glow, and the bell's, is painted in its shadow's colours into a layer one blur coarse and scaled up, under shapes drawn in order", () => {
    const made: { width: number; height: number; ops: Op[] }[] = [];
    const make = (width: number, height: number) => {
      const { ctx, ops } = recordingContext();
      const layer = { width, height, ops, getContext: () => ctx };
      (ctx as unknown as { canvas: unknown }).canvas = layer;
      made.push(layer);
      return layer as unknown as HTMLCanvasElement;
    };
    const env: FrameEnv = { ratio: 2, windows: false, createCanvas: make, layeredGlow: true };
    const ops = record(2, { accentColor: "#92ecff", ambientParticles: false }, env);
    // One layer per blur, a layer pixel spanning that many backing-store pixels (300 × 368 at
    // ratio 2), with a margin: oral arms 4, tentacles 3, bell 10.
    const [oral, tentacle, bell] = made;
    expect(made.map((l) => [l.width, l.height])).toEqual([
      [77, 94],
      [102, 125],
      [32, 39],
    ]);
    // No blur filter anywhere: the glow is what the resampling blurs.
    for (const o of [ops, ...made.map((l) => l.ops)])
      expect(o.some((op) => op[1] === "shadowBlur" && op[2] !== 0)).toBe(false);
    // Each limb's first stroke goes into its group's layer in the glow colour, at the shadow
    // colour's alpha (0.7 of the limb's) times the stroke's own: 0.7 · 0.48 · 1.45 · 0.48 at the root.
    expect(oral.ops.filter((op) => op[0] === "stroke")).toHaveLength(4);
    expect(tentacle.ops.filter((op) => op[0] === "stroke")).toHaveLength(7);
    expect(bell.ops.filter((op) => op[0] === "fill")).toHaveLength(1);
    const firstStop = oral.ops.find((op) => op[0] === "stop")!;
    expect(firstStop[3]).toBe(`rgba(135, 253, 250, ${0.7 * 0.48 * 1.45 * 0.48})`);
    const bellStop = bell.ops.find((op) => op[0] === "stop")!;
    expect(bellStop[3]).toBe(`rgba(135, 253, 250, ${0.18 * 0.88})`);
    // The layer is drawn onto the canvas scaled up by its blur.
    const copies = ops.filter((op) => op[0] === "drawImage");
    expect(copies.map((op) => op[1])).toEqual([oral, tentacle, bell]);
    for (const [op, blur] of [
      [copies[0], 4],
      [copies[1], 3],
      [copies[2], 10],
    ] as const) {
      expect(op[8]).toBeCloseTo((op[4] as number) * blur, 9);
      expect(op[9]).toBeCloseTo((op[5] as number) * blur, 9);
    }
    // On the canvas: the oral glow, then each oral arm's two strokes, then the tentacles'; then the
    // bell's glow under its fill.
    const main = ops
      .filter((op) => op[0] === "drawImage" || op[0] === "stroke" || op[0] === "fill")
      .map((op) => op[0])
      .slice(0, 27);
    expect(main).toEqual([
      "fill",
      "drawImage",
      ...Array(8).fill("stroke"),
      "drawImage",
      ...Array(14).fill("stroke"),
      "drawImage",
      "fill",
    ]);
  });

  test("the same t, inputs and motion give the same frame; another t does not", () => {
    const inputs = { activity: "talk", mood: "happy", accentColor: "#ff8800" };
    const motion = { tilt: -0.1, swayBoost: 0.7 };
    expect(record(4.2, inputs, ENV, motion)).toEqual(record(4.2, inputs, ENV, motion));
    expect(record(4.2, inputs, ENV, motion)).not.toEqual(record(4.21, inputs, ENV, motion));
  });
});

// ---------------------------------------------------------------------------------------------
// The component, with a scripted page: frames run only when the test delivers them.

function scriptedHost(userAgent = "Mozilla/5.0 (X11; Linux x86_64)", ratio = 1) {
  const listeners = new Map<string, Set<(e: Event) => void>>();
  const target = (prefix: string) => ({
    addEventListener: (type: string, fn: (e: Event) => void) => {
      const key = prefix + type;
      if (!listeners.has(key)) listeners.set(key, new Set());
      listeners.get(key)!.add(fn);
    },
    removeEventListener: (type: string, fn: (e: Event) => void) =>
      listeners.get(prefix + type)?.delete(fn),
  });
  let nextHandle = 1;
  const pending = new Map<number, (t: number) => void>();
  const state = { hidden: false, ratio, maxPending: 0 };
  const host: JellyfishHost = {
    window: {
      ...target("window:"),
      requestAnimationFrame: (cb) => {
        pending.set(nextHandle, cb);
        state.maxPending = Math.max(state.maxPending, pending.size);
        return nextHandle++;
      },
      cancelAnimationFrame: (h) => pending.delete(h),
      get devicePixelRatio() {
        return state.ratio;
      },
    },
    document: {
      ...target("document:"),
      get hidden() {
        return state.hidden;
      },
    },
    userAgent,
  };
  const fire = (key: string, event = new Event("x")) =>
    listeners.get(key)?.forEach((fn) => fn(event));
  return {
    host,
    state,
    pending,
    listenerCount: () => [...listeners.values()].reduce((n, s) => n + s.size, 0),
    /** Delivers the pending frame callback at time t; returns whether it drew. */
    frame(t: number, ops: Op[]): boolean {
      const before = ops.length;
      const callbacks = [...pending.values()];
      pending.clear();
      callbacks.forEach((cb) => cb(t));
      return ops.slice(before).some((op) => op[0] === "clearRect");
    },
    fire,
    setHidden(hidden: boolean) {
      state.hidden = hidden;
      fire("document:visibilitychange");
    },
  };
}

function makeCanvas(host: JellyfishHost, opts: { context?: boolean; parent?: boolean } = {}) {
  const { ctx, ops } = recordingContext();
  const canvas = document.createElement("canvas");
  canvas.getContext = (() => (opts.context === false ? null : ctx)) as typeof canvas.getContext;
  canvas.getBoundingClientRect = () => ({ left: 10, top: 20, width: 150, height: 184 }) as DOMRect;
  const parent = document.createElement("div");
  if (opts.parent !== false) parent.appendChild(canvas);
  const jelly = new JellyfishCanvas(canvas, {}, host);
  return { jelly, canvas, parent, ops };
}

const pointer = (type: string, clientX = 0, clientY = 0) => {
  const e = new Event(type) as Event & { clientX: number; clientY: number };
  e.clientX = clientX;
  e.clientY = clientY;
  return e;
};

describe("JellyfishCanvas", () => {
  test("a created element is the transparent, pointer-transparent canvas 'nubo'", () => {
    const jelly = new JellyfishCanvas(undefined, {}, scriptedHost().host);
    const el = jelly.element;
    expect(el.tagName).toBe("CANVAS");
    expect(el.className).toBe("nubo");
    expect(el.getAttribute("aria-hidden")).toBe("true");
    expect([el.style.display, el.style.background, el.style.pointerEvents]).toEqual([
      "block",
      "transparent",
      "none",
    ]);
    expect([el.style.width, el.style.height]).toEqual(["150px", "184px"]);
  });

  test.each([
    [1, 150, 184],
    [2, 300, 368],
    [1.25, 188, 230],
    [0, 150, 184],
  ])("device pixel ratio %d gives a %d × %d backing store", (ratio, w, h) => {
    const page = scriptedHost(undefined, ratio);
    const { jelly, canvas, ops } = makeCanvas(page.host);
    jelly.start();
    expect([canvas.width, canvas.height]).toEqual([w, h]);
    page.frame(0, ops);
    const r = ratio || 1;
    expect(ops.filter((op) => op[0] === "setTransform").at(-1)).toEqual([
      "setTransform",
      r,
      0,
      0,
      r,
      0,
      0,
    ]);
  });

  test("a window resize follows a new pixel ratio", () => {
    const page = scriptedHost();
    const { jelly, canvas } = makeCanvas(page.host);
    jelly.start();
    page.state.ratio = 2;
    page.fire("window:resize");
    expect([canvas.width, canvas.height]).toEqual([300, 368]);
  });

  // [callback time, hide/show before it, draws?]
  const pacing: [string, number, "hide" | "show" | null, boolean][] = [
    ["first callback", 1000, null, true],
    ["10 ms later", 1010, null, false],
    ["20 ms later", 1020, null, false],
    ["21 ms after the drawn frame", 1021, null, true],
    ["16 ms later", 1037, null, false],
    ["a long pause", 5000, null, true],
    ["hidden: nothing pending", 5030, "hide", false],
    ["visible again: at once", 5031, "show", true],
    ["then paced again", 5040, null, false],
  ];

  test("frame pacing at 48 fps, one request at a time, none while hidden", () => {
    const page = scriptedHost();
    const { jelly, ops } = makeCanvas(page.host);
    jelly.start();
    for (const [name, t, visibility, draws] of pacing) {
      if (visibility) page.setHidden(visibility === "hide");
      expect(page.pending.size, name).toBe(visibility === "hide" ? 0 : 1);
      expect(page.frame(t, ops), name).toBe(draws);
    }
    expect(page.state.maxPending).toBe(1);
  });

  test("a hidden page draws nothing even if a callback arrives, and asks for no more", () => {
    const page = scriptedHost();
    const { jelly, ops } = makeCanvas(page.host);
    jelly.start();
    const [[handle, cb]] = [...page.pending.entries()];
    page.pending.delete(handle);
    page.state.hidden = true;
    cb(1000);
    expect(ops.some((op) => op[0] === "clearRect")).toBe(false);
    expect(page.pending.size).toBe(0);
  });

  test.each([
    ["Windows NT", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", 1041, 1042],
    ["lower-case windows", "something windows something", 1041, 1042],
    ["Linux", "Mozilla/5.0 (X11; Linux x86_64)", 1020, 1021],
  ])("%s paces at its rate", (_name, ua, tooSoon, onTime) => {
    const page = scriptedHost(ua);
    const { jelly, ops } = makeCanvas(page.host);
    jelly.start();
    expect(page.frame(1000, ops)).toBe(true);
    expect(page.frame(tooSoon, ops)).toBe(false);
    expect(page.frame(onTime, ops)).toBe(true);
  });

  test("Windows user agents draw no particles even when asked to", () => {
    const page = scriptedHost("Mozilla/5.0 (Windows NT 10.0)");
    const { jelly, ops } = makeCanvas(page.host);
    jelly.setInputs({ ambientParticles: true });
    jelly.start();
    page.frame(1000, ops);
    expect(ops.some((op) => op[0] === "arc")).toBe(false);
  });

  test("inputs take effect at the next frame; undefined returns to the default", () => {
    const page = scriptedHost();
    const { jelly, ops } = makeCanvas(page.host);
    jelly.start();
    ops.length = 0;
    jelly.setInputs({ activity: "think", ambientParticles: false });
    page.frame(0, ops);
    expect(ops).toEqual(record(0, { activity: "think", ambientParticles: false }));
    ops.length = 0;
    jelly.setInputs({ activity: undefined, ambientParticles: undefined });
    page.frame(100, ops);
    expect(renumbered(ops)).toEqual(record(0.1, {}));
  });

  test("pointer movement leans the body towards it; at rest tilt and sway boost decay", () => {
    const page = scriptedHost();
    const { jelly, parent, ops } = makeCanvas(page.host);
    jelly.start();
    let t = 0;
    page.frame((t += 25), ops);
    // Canvas laid out at (10, 20): a pointer at client (95, 112) is its centre.
    for (let x = 95; x <= 155; x += 10) {
      parent.dispatchEvent(pointer("pointermove", x, 112 + (x - 95)));
      page.frame((t += 25), ops);
    }
    const leaning = { ...jelly.motion };
    expect(leaning.tilt).toBeGreaterThan(0.05);
    expect(leaning.swayBoost).toBeGreaterThan(0.05);
    for (let i = 0; i < 120; i++) page.frame((t += 25), ops);
    expect(jelly.motion.tilt).toBeGreaterThan(0);
    expect(jelly.motion.tilt).toBeLessThan(0.001);
    expect(jelly.motion.swayBoost).toBeLessThan(0.001);
  });

  test("the parent element's pointer events drive the target; leaving returns it to the centre", () => {
    const page = scriptedHost();
    const { jelly, parent, ops } = makeCanvas(page.host);
    jelly.start();
    page.frame(0, ops);
    parent.dispatchEvent(pointer("pointermove", 10 + 45, 20 + 92));
    page.frame(25, ops);
    // dx = -30: vx = -8.4, tilt goal clamps at -0.3 → tilt = -0.048.
    expect(jelly.motion.tilt).toBeCloseTo(-0.048, 12);
    parent.dispatchEvent(pointer("pointerleave"));
    page.frame(50, ops);
    // Leaving jumps back by +30: vx = 0.72 × -8.4 + 8.4 = 2.352, goal 0.1129.
    expect(jelly.motion.tilt).toBeCloseTo(-0.048 + (0.048 * 2.352 + 0.048) * 0.16, 12);
  });

  test("hiding re-centres the target and the tilt continues after showing", () => {
    const page = scriptedHost();
    const { jelly, parent, ops } = makeCanvas(page.host);
    jelly.start();
    page.frame(0, ops);
    parent.dispatchEvent(pointer("pointermove", 200, 112));
    page.frame(25, ops);
    const tilt = jelly.motion.tilt;
    expect(tilt).toBeGreaterThan(0);
    page.setHidden(true);
    page.setHidden(false);
    expect(page.frame(26, ops)).toBe(true);
    // The target went back to the centre: the lean continues from where it was, turning back.
    expect(jelly.motion.tilt).toBeLessThan(tilt + 1e-12);
    expect(jelly.motion.tilt).not.toBe(0);
  });

  test("two components with the same pointer history draw identical frames", () => {
    const run = () => {
      const page = scriptedHost();
      const { jelly, parent, ops } = makeCanvas(page.host);
      jelly.setInputs({ activity: "walk", mood: "happy", accentColor: "#a7f4cf" });
      jelly.start();
      [0, 21, 30, 45].forEach((t, i) => {
        parent.dispatchEvent(pointer("pointermove", 40 + i * 13, 60 + i * 7));
        page.frame(1000 + t * 3, ops);
      });
      return ops;
    };
    const a = run();
    expect(a.filter((op) => op[0] === "clearRect").length).toBeGreaterThan(2);
    expect(a).toEqual(run());
  });

  test("without a 2D context the component stays inert", () => {
    const page = scriptedHost();
    const { jelly } = makeCanvas(page.host, { context: false });
    jelly.start();
    expect(jelly.running).toBe(false);
    expect(page.pending.size).toBe(0);
    expect(page.listenerCount()).toBe(0);
  });

  test("stop cancels the pending frame and removes its listeners; a canvas without parent listens itself", () => {
    const page = scriptedHost();
    const { jelly, canvas, parent, ops } = makeCanvas(page.host, { parent: false });
    const removed = vi.spyOn(canvas, "removeEventListener");
    jelly.start();
    expect(page.listenerCount()).toBe(2);
    canvas.dispatchEvent(pointer("pointermove", 200, 20));
    page.frame(0, ops);
    expect(jelly.motion.tilt).not.toBe(0);
    jelly.stop();
    expect(page.pending.size).toBe(0);
    expect(page.listenerCount()).toBe(0);
    expect(removed.mock.calls.map((c) => c[0]).sort()).toEqual(["pointerleave", "pointermove"]);
    jelly.mount(parent);
    expect(canvas.parentElement).toBe(parent);
    expect(page.pending.size).toBe(1);
    jelly.destroy();
    expect(canvas.parentElement).toBe(null);
    expect(page.pending.size).toBe(0);
  });
});

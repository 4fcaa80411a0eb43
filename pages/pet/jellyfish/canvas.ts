// The jellyfish on a page: a canvas that draws a frame per animation tick at the pet's pace,
// rests while the page is hidden, and smooths the pointer's lean between frames.
import { drawFrame } from "./frame";
import {
  CANVAS_HEIGHT,
  CANVAS_WIDTH,
  CENTRE_X,
  CENTRE_Y,
  type FrameEnv,
  type JellyfishInputs,
  type JellyfishMotion,
} from "./tables";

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

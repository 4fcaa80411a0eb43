// Helpers of the end-to-end tests that look at the pet window: where it is, where the page's
// jellyfish canvas sits inside it, and how the bell reads on the screen.
import {
  loadPixels,
  near,
  waitFor,
  type NuboApp,
  type Pixels,
  type RGB,
  type Rect,
} from "./harness";

/** Inside the bell wherever the float takes it (canvas CSS pixels: body origin 75, 68 ± 8). */
const BELL_CORE = { x: 63, y: 50, width: 24, height: 16 };

/** The pet window once it is on the screen. */
export async function petWindow(app: NuboApp) {
  return waitFor(
    async () => {
      const w = await app.window("pet");
      return w?.mapped ? w : undefined;
    },
    { message: "the pet window" },
  );
}

/** The pet window on the screen and the page's jellyfish canvas inside it, in physical pixels. */
export async function placement(app: NuboApp): Promise<{ win: Rect; canvas: Rect; ratio: number }> {
  const w = await petWindow(app);
  const c = await waitFor(
    () =>
      app.pet.exec(() => {
        const el = document.querySelector("canvas.nubo");
        if (!el) return null;
        const r = el.getBoundingClientRect();
        return {
          x: r.left,
          y: r.top,
          width: r.width,
          height: r.height,
          ratio: window.devicePixelRatio || 1,
        };
      }),
    { message: "the jellyfish canvas in the pet page" },
  );
  const s = c.ratio;
  return {
    win: { x: w.x, y: w.y, width: w.width, height: w.height },
    canvas: {
      x: Math.round(c.x * s),
      y: Math.round(c.y * s),
      width: Math.round(c.width * s),
      height: Math.round(c.height * s),
    },
    ratio: s,
  };
}

export interface Look {
  /** Share of the bell's core that differs from the background. */
  drawn: number;
  /** Mean red minus blue over the bell's core: how far the picture leans from blue-cyan to red. */
  redOverBlue: number;
  /** Mean red minus green over the bell's core: how far it leans from cyan to violet or red. */
  redOverGreen: number;
  /** Pixels of the window outside the canvas that are not the background. */
  strayOutside: number;
  outsideTotal: number;
}

/** Reads a picture of the pet window (`px` covers `win`). */
export function look(px: Pixels, win: Rect, canvas: Rect, ratio: number, background: RGB): Look {
  const cx = canvas.x;
  const cy = canvas.y;
  let drawn = 0;
  let redOverBlue = 0;
  let redOverGreen = 0;
  let n = 0;
  for (
    let y = Math.round(BELL_CORE.y * ratio);
    y < Math.round((BELL_CORE.y + BELL_CORE.height) * ratio);
    y++
  ) {
    for (
      let x = Math.round(BELL_CORE.x * ratio);
      x < Math.round((BELL_CORE.x + BELL_CORE.width) * ratio);
      x++
    ) {
      const c = px.at(cx + x, cy + y);
      if (!near(c, background, 12)) drawn++;
      redOverBlue += c[0] - c[2];
      redOverGreen += c[0] - c[1];
      n++;
    }
  }
  let strayOutside = 0;
  let outsideTotal = 0;
  for (let y = 0; y < win.height; y++) {
    for (let x = 0; x < win.width; x++) {
      const inside = x >= cx && x < cx + canvas.width && y >= cy && y < cy + canvas.height;
      if (inside) continue;
      outsideTotal++;
      if (!near(px.at(x, y), background, 3)) strayOutside++;
    }
  }
  return {
    drawn: drawn / n,
    redOverBlue: redOverBlue / n,
    redOverGreen: redOverGreen / n,
    strayOutside,
    outsideTotal,
  };
}

/** A screenshot of the pet window, kept as `name`, and how it reads. */
export async function shoot(app: NuboApp, name: string) {
  const { win, canvas, ratio } = await placement(app);
  const path = await app.screenshot(name, win);
  const px = await loadPixels(path);
  return { path, look: look(px, win, canvas, ratio, app.display.background as RGB), win, canvas };
}

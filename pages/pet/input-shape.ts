// Which parts of the pet window take the pointer: where the jellyfish is drawn, as a coarse mask of
// the canvas's visible pixels grown by one cell (so that the float between two updates stays
// inside), and the speech bubble. A click anywhere else in the window, on its transparent pixels,
// goes to the window below, as it would on a desktop without the pet. The mask is read a few times
// a second, not every frame: the jellyfish drifts only a few pixels in that time.
import { currentWindow } from "../bridge";

/** Side of a mask cell, CSS pixels. */
export const CELL = 8;
export const UPDATE_MS = 250;
/** Alpha above which a pixel counts as drawn: the glow's faint outer edge does not. */
const ALPHA_DRAWN = 24;

/** [x, y, width, height] */
export type Box = [number, number, number, number];

/**
 * The drawn cells of an RGBA image (`width` × `height` device pixels, `ratio` device pixels per
 * CSS pixel) placed at `at` (CSS pixels), grown by one cell, as boxes in CSS pixels: one per run
 * of cells in a row, runs of equal extent in consecutive rows merged.
 */
export function maskBoxes(
  rgba: Uint8ClampedArray,
  width: number,
  height: number,
  ratio: number,
  at: { x: number; y: number },
): Box[] {
  const cols = Math.ceil(width / ratio / CELL);
  const rows = Math.ceil(height / ratio / CELL);
  const drawn = new Uint8Array(cols * rows);
  const cellPx = CELL * ratio;
  for (let y = 0; y < height; y++) {
    const row = Math.floor(y / cellPx) * cols;
    for (let x = 0; x < width; x++) {
      if (rgba[(y * width + x) * 4 + 3] > ALPHA_DRAWN) drawn[row + Math.floor(x / cellPx)] = 1;
    }
  }
  const grown = new Uint8Array(cols * rows);
  for (let r = 0; r < rows; r++)
    for (let c = 0; c < cols; c++) {
      if (!drawn[r * cols + c]) continue;
      for (let dr = -1; dr <= 1; dr++)
        for (let dc = -1; dc <= 1; dc++) {
          const rr = r + dr;
          const cc = c + dc;
          if (rr >= 0 && rr < rows && cc >= 0 && cc < cols) grown[rr * cols + cc] = 1;
        }
    }
  const boxes: Box[] = [];
  let previous: Box[] = [];
  for (let r = 0; r < rows; r++) {
    const current: Box[] = [];
    for (let c = 0; c < cols;) {
      if (!grown[r * cols + c]) {
        c++;
        continue;
      }
      const start = c;
      while (c < cols && grown[r * cols + c]) c++;
      const box: Box = [at.x + start * CELL, at.y + r * CELL, (c - start) * CELL, CELL];
      const above = previous.find((b) => b[0] === box[0] && b[2] === box[2]);
      if (above) {
        above[3] += CELL;
        current.push(above);
      } else {
        boxes.push(box);
        current.push(box);
      }
    }
    previous = current;
  }
  return boxes;
}

/** The page's visibility as the jellyfish follows it (see screen-cover.ts). */
export interface Visibility {
  readonly hidden: boolean;
  addEventListener(type: "visibilitychange", listener: () => void): void;
  removeEventListener(type: "visibilitychange", listener: () => void): void;
}

/**
 * Keeps the window's input region on the jellyfish drawn on `canvas` and on the speech bubble
 * (found under `root`), while `visibility` is not hidden: a hidden jellyfish does not move, so its
 * region is not read at all then. Nothing is read before `drawn`, when given, settles (the jellyfish's first
 * frame is on the canvas). A reading that finds no jellyfish at all (a canvas not drawn yet, or
 * cleared) keeps the region as it was: an empty region would let every click through the pet.
 * Returns the remover.
 */
export function followJellyfish(
  root: HTMLElement,
  canvas: HTMLCanvasElement,
  visibility: Visibility = document,
  drawn?: Promise<void>,
): () => void {
  const context = canvas.getContext("2d");
  let last = "";
  let stopped = false;
  const update = () => {
    if (!context || canvas.width === 0 || canvas.height === 0) return;
    const ratio = window.devicePixelRatio || 1;
    const at = canvas.getBoundingClientRect();
    if (at.width === 0) return;
    const image = context.getImageData(0, 0, canvas.width, canvas.height);
    const boxes = maskBoxes(image.data, canvas.width, canvas.height, canvas.width / at.width, at);
    if (boxes.length === 0) return;
    const bubble = root.querySelector(".pet-bubble")?.getBoundingClientRect();
    if (bubble && bubble.width > 0) boxes.push([bubble.x, bubble.y, bubble.width, bubble.height]);
    const physical = boxes.map((b) => b.map((v) => Math.round(v * ratio)) as Box);
    const text = JSON.stringify(physical);
    if (text === last) return;
    last = text;
    currentWindow.setInputRegion(physical).catch(() => (last = ""));
  };
  let timer: ReturnType<typeof setInterval> | null = null;
  let ready = drawn === undefined;
  const follow = () => {
    if (visibility.hidden && timer !== null) {
      clearInterval(timer);
      timer = null;
    } else if (!visibility.hidden && timer === null && ready && !stopped) {
      update();
      timer = setInterval(update, UPDATE_MS);
    }
  };
  visibility.addEventListener("visibilitychange", follow);
  if (drawn)
    void drawn.then(() => {
      ready = true;
      follow();
    });
  else follow();
  return () => {
    stopped = true;
    visibility.removeEventListener("visibilitychange", follow);
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
}

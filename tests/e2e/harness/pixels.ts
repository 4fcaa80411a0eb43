// Reading pixels of screenshots (through ImageMagick, so no image library is needed).
import { runBytes } from "./proc";

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export type RGB = [number, number, number];

export interface Pixels {
  /** The screen rectangle these pixels came from. */
  readonly rect: Rect;
  /** Packed 8-bit RGB, row by row. */
  readonly data: Buffer;
  /** Colour at (x, y) relative to the rectangle's top-left corner. */
  at(x: number, y: number): RGB;
  /** How many pixels satisfy `pred`. */
  count(pred: (c: RGB) => boolean): number;
}

export const cropArgs = (r: Rect) => ["-crop", `${r.width}x${r.height}+${r.x}+${r.y}`, "+repage"];

/** True when every channel of `a` is within `tolerance` of `b`. */
export const near = (a: RGB, b: RGB, tolerance = 2) =>
  a.every((v, i) => Math.abs(v - b[i]) <= tolerance);

export function rgbPixels(data: Buffer, rect: Rect): Pixels {
  if (data.length !== rect.width * rect.height * 3)
    throw new Error(`expected ${rect.width}×${rect.height} RGB pixels, got ${data.length} bytes`);
  const at = (x: number, y: number): RGB => {
    if (x < 0 || y < 0 || x >= rect.width || y >= rect.height)
      throw new Error(`pixel (${x}, ${y}) outside ${rect.width}×${rect.height}`);
    const i = (y * rect.width + x) * 3;
    return [data[i], data[i + 1], data[i + 2]];
  };
  return {
    rect,
    data,
    at,
    count(pred) {
      let n = 0;
      for (let i = 0; i < data.length; i += 3) if (pred([data[i], data[i + 1], data[i + 2]])) n++;
      return n;
    },
  };
}

/** Pixels of an image file (e.g. a saved screenshot), optionally of a region of it. */
export async function loadPixels(path: string, region?: Rect): Promise<Pixels> {
  const size = (await runBytes("identify", ["-format", "%w %h", path]))
    .toString()
    .split(" ")
    .map(Number);
  const r = region ?? { x: 0, y: 0, width: size[0], height: size[1] };
  return rgbPixels(await runBytes("convert", [path, ...cropArgs(r), "-depth", "8", "rgb:-"]), r);
}

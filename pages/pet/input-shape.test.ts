// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { currentWindow } from "../bridge";
import { followJellyfish, maskBoxes, UPDATE_MS } from "./input-shape";

vi.mock("../bridge", () => ({ currentWindow: { setInputRegion: vi.fn() } }));

/** An RGBA image of `width` × `height` with the given pixels at the given alpha. */
function image(width: number, height: number, pixels: [number, number, number][]) {
  const data = new Uint8ClampedArray(width * height * 4);
  for (const [x, y, alpha] of pixels) data[(y * width + x) * 4 + 3] = alpha;
  return data;
}

describe("mask boxes", () => {
  it.each([
    ["nothing drawn", 32, 32, 1, [], []],
    ["a faint glow does not count", 32, 32, 1, [[10, 10, 20]], []],
    ["one pixel: its cell and the cells around it", 32, 32, 1, [[10, 10, 255]], [[0, 0, 24, 24]]],
    ["at ratio 2 the cells are 16 device pixels", 64, 64, 2, [[20, 20, 255]], [[0, 0, 24, 24]]],
    [
      "two pixels far apart: two boxes",
      64,
      32,
      1,
      [
        [2, 2, 255],
        [60, 2, 255],
      ],
      [
        [0, 0, 16, 16],
        [48, 0, 16, 16],
      ],
    ],
    [
      "a row of cells grown above and below is one box",
      40,
      40,
      1,
      [
        [9, 17, 255],
        [25, 17, 255],
      ],
      [[0, 8, 40, 24]],
    ],
  ] as const)("%s", (_name, width, height, ratio, pixels, boxes) => {
    const rgba = image(width, height, pixels as unknown as [number, number, number][]);
    expect(maskBoxes(rgba, width, height, ratio, { x: 0, y: 0 })).toEqual(boxes);
  });

  it("places the boxes at the canvas's place in the page", () => {
    const rgba = image(16, 16, [[0, 0, 255]]);
    expect(maskBoxes(rgba, 16, 16, 1, { x: 5, y: 8 })).toEqual([[5, 8, 16, 16]]);
  });
});

describe("following the jellyfish", () => {
  afterEach(() => vi.useRealTimers());

  it("reads the mask only while the page is seen", () => {
    vi.useFakeTimers();
    const listeners = new Set<() => void>();
    const visibility = {
      hidden: true,
      addEventListener: (_: string, l: () => void) => void listeners.add(l),
      removeEventListener: (_: string, l: () => void) => void listeners.delete(l),
    };
    const setHidden = (hidden: boolean) => {
      visibility.hidden = hidden;
      for (const l of [...listeners]) l();
    };
    const canvas = document.createElement("canvas");
    canvas.getContext = (() => null) as never; // jsdom draws nothing
    const stop = followJellyfish(document.createElement("div"), canvas, visibility);
    expect(vi.getTimerCount()).toBe(0); // hidden from the start: nothing wakes up
    setHidden(false);
    expect(vi.getTimerCount()).toBe(1);
    setHidden(false);
    expect(vi.getTimerCount()).toBe(1);
    setHidden(true);
    expect(vi.getTimerCount()).toBe(0);
    setHidden(false);
    stop();
    expect(vi.getTimerCount()).toBe(0);
    expect(listeners.size).toBe(0);
  });

  /** A 16 × 16 canvas whose pixels are what `pixels()` gives at each reading. */
  function drawnCanvas(pixels: () => [number, number, number][]) {
    const canvas = document.createElement("canvas");
    canvas.width = 16;
    canvas.height = 16;
    canvas.getBoundingClientRect = () => ({ x: 0, y: 0, width: 16, height: 16 }) as DOMRect;
    const context = { getImageData: () => ({ data: image(16, 16, pixels()) }) };
    canvas.getContext = (() => context) as never;
    return canvas;
  }

  it("never applies an empty mask, and reads nothing before the first frame is drawn", async () => {
    vi.useFakeTimers();
    const setInputRegion = vi.mocked(currentWindow.setInputRegion);
    setInputRegion.mockReset().mockResolvedValue(null);
    let pixels: [number, number, number][] = [];
    let markDrawn!: () => void;
    const drawn = new Promise<void>((resolve) => (markDrawn = resolve));
    const visibility = { hidden: false, addEventListener() {}, removeEventListener() {} };
    const stop = followJellyfish(
      document.createElement("div"),
      drawnCanvas(() => pixels),
      visibility,
      drawn,
    );
    pixels = [[4, 4, 255]];
    await vi.advanceTimersByTimeAsync(UPDATE_MS * 4);
    expect(setInputRegion).not.toHaveBeenCalled(); // no frame yet: nothing is read

    // Drawn, but a blank canvas (cleared, or a frame that drew nothing): the region stays.
    pixels = [];
    markDrawn();
    await vi.advanceTimersByTimeAsync(UPDATE_MS * 4);
    expect(setInputRegion).not.toHaveBeenCalled();

    pixels = [[4, 4, 255]];
    await vi.advanceTimersByTimeAsync(UPDATE_MS);
    expect(setInputRegion).toHaveBeenCalledTimes(1);
    expect(setInputRegion).toHaveBeenLastCalledWith([[0, 0, 16, 16]]);

    // Cleared again: the last region is kept rather than replaced by nothing.
    pixels = [];
    await vi.advanceTimersByTimeAsync(UPDATE_MS * 4);
    expect(setInputRegion).toHaveBeenCalledTimes(1);
    stop();
  });
});

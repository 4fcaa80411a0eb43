import { describe, expect, it } from "vitest";
import type { Monitor } from "../bridge";
import { defaultSpot, monitorAt, rescueTarget } from "./placement";

const monitor = (x: number, y: number, width: number, height: number, workArea?: number[]) => ({
  position: { x, y },
  size: { width, height },
  scaleFactor: 1,
  ...(workArea && {
    workArea: {
      position: { x: workArea[0], y: workArea[1] },
      size: { width: workArea[2], height: workArea[3] },
    },
  }),
});
const left = monitor(0, 0, 1440, 900);
const right = monitor(1440, 0, 1280, 1024);
const pet = { width: 160, height: 200 };

describe("default spot", () => {
  it.each([
    ["1440 × 900 at ratio 1", left, 1, { x: 640, y: 620 }],
    ["a monitor right of the first keeps its offset", right, 1, { x: 1440 + 560, y: 744 }],
    [
      "a monitor above the desktop's origin",
      monitor(-200, -1080, 1920, 1080),
      1,
      { x: 680, y: -280 },
    ],
    ["2880 × 1800 at ratio 2", monitor(0, 0, 2880, 1800), 2, { x: 1280, y: 1240 }],
    ["halves round up", monitor(0, 0, 1441, 900), 1, { x: 641, y: 620 }],
    [
      "the work area, not the monitor, under a top bar",
      monitor(0, 0, 1440, 900, [0, 32, 1440, 868]),
      1,
      { x: 640, y: 620 },
    ],
    [
      "the work area beside a dock on the left",
      monitor(0, 0, 1440, 900, [64, 0, 1376, 852]),
      1,
      { x: 672, y: 572 },
    ],
  ] as const)("%s", (_name, m, ratio, spot) => {
    expect(defaultSpot(m as Monitor, ratio)).toEqual(spot);
  });
});

describe("the monitor under the pointer", () => {
  it.each([
    [{ x: 10, y: 10 }, left],
    [{ x: 1439, y: 899 }, left],
    [{ x: 1440, y: 0 }, right],
    [{ x: 2000, y: 1000 }, right],
    [{ x: 100, y: 950 }, null],
  ])("%j", (point, expected) => {
    expect(monitorAt(point, [left, right])).toBe(expected);
  });
});

describe("rescue", () => {
  it.each([
    ["on screen: stays", { x: 640, y: 620 }, [left], null],
    ["mostly off the right edge but partly on: stays", { x: 1430, y: 300 }, [left], null],
    ["on the second monitor: stays", { x: 2000, y: 500 }, [left, right], null],
    [
      "the second monitor unplugged: to the first's spot",
      { x: 2000, y: 500 },
      [left],
      { x: 640, y: 620 },
    ],
    [
      "the screen shrank under it: to its spot",
      { x: 1800, y: 1000 },
      [monitor(0, 0, 1366, 768)],
      { x: 603, y: 488 },
    ],
    [
      "far below both: the nearest is the taller one",
      { x: 1500, y: 3000 },
      [left, right],
      { x: 2000, y: 744 },
    ],
    ["off to the left: the left monitor", { x: -900, y: 100 }, [left, right], { x: 640, y: 620 }],
    ["no monitors listed: stays", { x: 5000, y: 5000 }, [], null],
  ] as const)("%s", (_name, at, monitors, target) => {
    expect(rescueTarget(at, pet, monitors as unknown as Monitor[], 1)).toEqual(target);
  });
});

// The jellyfish: a translucent glowing bell with oral arms and tentacles, drawn on a transparent
// 150 × 184 canvas. All motion is a function of absolute time, so skipped or paused frames leave
// no trace; only the pointer smoothing advances per drawn frame. The pet sits on the user's
// desktop all day, so each frame reuses precomputed tables and cached colour strings.

export {
  CANVAS_HEIGHT,
  CANVAS_WIDTH,
  DEFAULT_ACCENT,
  type FrameEnv,
  type JellyfishInputs,
  type JellyfishMotion,
  type Palette,
  type Rgb,
} from "./tables";
export { computePalette, parseAccent } from "./palette";
export { drawFrame } from "./frame";
export { JellyfishCanvas, pageHost, type JellyfishHost } from "./canvas";

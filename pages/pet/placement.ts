// Where the pet window stands: its default spot on a monitor, and whether a position still lies on
// any monitor. Everything here is in physical pixels (the unit of the window queries and of
// `move_pet_window`); the default spot is worked out in logical pixels of the page and converted.
import windowSizes from "../../shell/window_sizes.json";
import type { Monitor, PhysicalPosition, PhysicalSize } from "../bridge";

/** Root area (the pet window's size, also read by the shell) and bottom margin, CSS pixels. */
export const ROOT_W = windowSizes.pet.width;
export const ROOT_H = windowSizes.pet.height;
const BOTTOM_MARGIN = 80;

interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

const geometry = (m: Monitor): Rect => ({ ...m.position, ...m.size });
/** The work area when the platform knows it, else the whole monitor. */
const usable = (m: Monitor): Rect =>
  m.workArea ? { ...m.workArea.position, ...m.workArea.size } : geometry(m);

const contains = (r: Rect, p: PhysicalPosition) =>
  p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;

const overlaps = (a: Rect, b: Rect) =>
  a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

/**
 * Bottom centre of the monitor's work area, 80 CSS pixels above its bottom edge, at device pixel
 * ratio `ratio`. Halves round up, in logical pixels, as the page's layout does.
 */
export function defaultSpot(monitor: Monitor, ratio: number): PhysicalPosition {
  const area = usable(monitor);
  const x = Math.round((area.width / ratio - ROOT_W) / 2);
  const y = Math.round(area.height / ratio - ROOT_H - BOTTOM_MARGIN);
  return { x: area.x + Math.round(x * ratio), y: area.y + Math.round(y * ratio) };
}

/** The monitor that holds this point, if any. */
export function monitorAt(point: PhysicalPosition, monitors: Monitor[]): Monitor | null {
  return monitors.find((m) => contains(geometry(m), point)) ?? null;
}

/** Whether any part of a window at `position` of `size` lies on one of the monitors. */
export function onScreen(
  position: PhysicalPosition,
  size: PhysicalSize,
  monitors: Monitor[],
): boolean {
  const win = { ...position, ...size };
  return monitors.some((m) => overlaps(geometry(m), win));
}

/** The monitor closest to the middle of a window at `position` of `size`. */
export function nearestMonitor(
  position: PhysicalPosition,
  size: PhysicalSize,
  monitors: Monitor[],
): Monitor | null {
  const cx = position.x + size.width / 2;
  const cy = position.y + size.height / 2;
  const distance = (m: Monitor) => {
    const r = geometry(m);
    const dx = Math.max(r.x - cx, 0, cx - (r.x + r.width));
    const dy = Math.max(r.y - cy, 0, cy - (r.y + r.height));
    return dx * dx + dy * dy;
  };
  let best: Monitor | null = null;
  for (const m of monitors) if (!best || distance(m) < distance(best)) best = m;
  return best;
}

/**
 * Where a window at `position` of `size` must go so that the user can see it again: nowhere
 * (null) while any part of it lies on a monitor, or when the platform lists no monitors at all;
 * otherwise the default spot of the nearest monitor.
 */
export function rescueTarget(
  position: PhysicalPosition,
  size: PhysicalSize,
  monitors: Monitor[],
  ratio: number,
): PhysicalPosition | null {
  if (monitors.length === 0 || onScreen(position, size, monitors)) return null;
  const nearest = nearestMonitor(position, size, monitors);
  return nearest && defaultSpot(nearest, ratio);
}

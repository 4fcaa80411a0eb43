// Operations on the calling page's own window. Positions and sizes are physical pixels.
import { callService } from "./core";
import { listen } from "./events";

export interface PhysicalPosition {
  x: number;
  y: number;
}
export interface PhysicalSize {
  width: number;
  height: number;
}
export interface Monitor {
  /** Monitor geometry in physical pixels. */
  position: PhysicalPosition;
  size: PhysicalSize;
  scaleFactor: number;
  /** The part of the monitor that windows may use (without panels and docks), physical pixels. */
  workArea?: { position: PhysicalPosition; size: PhysicalSize };
}

/** Name of the event the shell sends when any window of the program moved. */
export const WINDOW_MOVED_EVENT = "nubo://window-moved";

/** Name of the event the shell sends when monitors were added, removed or changed size. */
export const MONITORS_CHANGED_EVENT = "nubo://monitors-changed";

export interface WindowMoved {
  label: string;
  x: number;
  y: number;
}

const win = <T>(op: string, args: Record<string, unknown> = {}) =>
  callService<T>("window", op, args);

export const currentWindow = {
  outerPosition: () => win<PhysicalPosition>("outer_position"),
  outerSize: () => win<PhysicalSize>("outer_size"),
  innerSize: () => win<PhysicalSize>("inner_size"),
  scaleFactor: () => win<number>("scale_factor"),
  currentMonitor: () => win<Monitor | null>("current_monitor"),
  availableMonitors: () => win<Monitor[]>("available_monitors"),
  /** Where the pointer is, in the desktop's physical pixels. */
  cursorPosition: () => win<PhysicalPosition>("cursor_position"),
  isVisible: () => win<boolean>("is_visible"),
  /**
   * Lets only these parts of the window take the pointer ([x, y, width, height] each, physical
   * pixels from the window's top-left corner); clicks elsewhere go to the window below.
   */
  setInputRegion: (rects: [number, number, number, number][]) =>
    win<null>("set_input_region", { rects }),
  /** Starts a native move of the window that follows the pointer until the button is released. */
  startDragging: () => win<null>("start_dragging"),
  /** Tells the shell that this page has drawn its first frame (pet window only). */
  firstFrameDrawn: () => win<null>("first_frame_drawn"),
  /** Tells the shell that this page, just shown, has painted its current view (panel only). */
  viewPainted: () => win<null>("view_painted"),
  show: () => win<null>("show"),
  hide: () => win<null>("hide"),
  setPosition: (p: PhysicalPosition) => win<null>("set_position", { x: p.x, y: p.y }),
  setSize: (s: PhysicalSize) => win<null>("set_size", { width: s.width, height: s.height }),
  /** Refused by the permission set: pages may not change a window's background. */
  setBackgroundColor: (rgba: [number, number, number, number]) =>
    win<null>("set_background_color", { rgba }),
  /** Calls `handler` whenever a window of the program moved (any window; see WindowMoved.label). */
  onMoved: (handler: (e: WindowMoved) => void) => listen<WindowMoved>(WINDOW_MOVED_EVENT, handler),
  onMonitorsChanged: (handler: () => void) => listen(MONITORS_CHANGED_EVENT, handler),
};

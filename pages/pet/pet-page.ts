// The pet window's page: keeps the jellyfish in step with the service's state of the active pet,
// places the window, remembers where the user left it, and turns a click on the pet into the
// bubble sound and the panel toggle. The page never signs in; the panel writes the binding.
import { currentWindow, invoke, listen, type Monitor } from "../bridge";
import {
  loadBinding,
  onBindingUpdated,
  readPetState,
  setPetStateListener,
  subscribePet,
} from "../pet-client";
import { readBoundPetState } from "../pet-client/bound-state";
import type { PetState } from "../pet-client/types";
import { playBubbleSfx, primeBubbleSfx } from "./bubble-sfx";
import { followJellyfish } from "./input-shape";
import { PetView } from "./pet-view";
import { defaultSpot, monitorAt, rescueTarget, ROOT_H, ROOT_W } from "./placement";
import { SCREEN_UNSEEN_EVENT, ScreenAwareDocument } from "./screen-cover";

export const POSITION_KEY = "nubo_pos";
export const REFRESH_MS = 5000;
/** A press that moves further than this (CSS px, either axis) becomes a window drag. */
export const DRAG_THRESHOLD = 4;

function ignore(): void {}

function pixelRatio(): number {
  return window.devicePixelRatio || 1;
}

const noMonitors = (): Monitor[] => [];

/**
 * Where the window goes at start, in physical pixels (the unit `move_pet_window` takes), or null
 * to leave it. A stored position is passed on as it is while the window would still show there;
 * one that lies on no monitor any more (a monitor unplugged, a resolution shrunk) gives way to the
 * default spot of the nearest monitor. Without one, the default spot of the monitor that holds
 * the pointer, where the user is looking (or of the window's monitor when the pointer is nowhere).
 */
export async function placementTarget(): Promise<{ x: unknown; y: unknown } | null> {
  let stored: unknown = null;
  try {
    stored = JSON.parse(localStorage.getItem(POSITION_KEY) ?? "null");
  } catch {
    stored = null;
  }
  const r = pixelRatio();
  const monitors = await currentWindow.availableMonitors().catch(noMonitors);
  if (stored !== null) {
    const rec = stored as { x?: unknown; y?: unknown };
    if (typeof rec.x === "number" && typeof rec.y === "number") {
      const at = { x: rec.x, y: rec.y };
      const size = await currentWindow
        .outerSize()
        .catch(() => ({ width: ROOT_W * r, height: ROOT_H * r }));
      return rescueTarget(at, size, monitors, r) ?? at;
    }
    // Anything but a record of two numbers is refused by the command; the refusal is ignored.
    return { x: rec.x ?? null, y: rec.y ?? null };
  }
  const pointer = await currentWindow.cursorPosition().catch(() => null);
  const monitor =
    (pointer && monitorAt(pointer, monitors)) ??
    (await currentWindow.currentMonitor().catch(() => null));
  return monitor && defaultSpot(monitor, r);
}

export async function placeWindow(): Promise<void> {
  const target = await placementTarget();
  if (target) await invoke("move_pet_window", target).catch(ignore);
}

/** Brings the window back to a monitor when it lies on none; a window on screen stays put. */
export async function rescueWindow(): Promise<void> {
  try {
    const [at, size, monitors] = await Promise.all([
      currentWindow.outerPosition(),
      currentWindow.outerSize(),
      currentWindow.availableMonitors(),
    ]);
    const target = rescueTarget(at, size, monitors, pixelRatio());
    if (target) await invoke("move_pet_window", { ...target });
  } catch {
    // The next change of the monitors tries again.
  }
}

export async function savePosition(): Promise<void> {
  try {
    const p = await currentWindow.outerPosition();
    localStorage.setItem(POSITION_KEY, JSON.stringify({ x: p.x, y: p.y }));
  } catch {
    // The next move saves again.
  }
}

async function togglePanel(): Promise<void> {
  try {
    const [pos, size] = await Promise.all([
      currentWindow.outerPosition(),
      currentWindow.outerSize(),
    ]);
    await invoke("toggle_pet_panel", {
      petX: pos.x,
      petY: pos.y,
      petW: size.width,
      petH: size.height,
      scale: pixelRatio(),
    });
  } catch (e) {
    console.error("[pet] toggle_pet_panel error:", e);
  }
}

/**
 * Primary-button presses on `area`: moving more than 4 px turns the press into a native window
 * drag; a release before that is a click (sound and panel toggle). Returns the remover.
 */
export function watchPresses(area: HTMLElement, win: Window = window): () => void {
  const onDown = (down: MouseEvent) => {
    if (down.button !== 0) return;
    primeBubbleSfx();
    const x0 = down.screenX;
    const y0 = down.screenY;
    const stop = () => {
      win.removeEventListener("mousemove", onMove);
      win.removeEventListener("mouseup", onUp);
    };
    const onMove = (e: MouseEvent) => {
      if (Math.abs(e.screenX - x0) > DRAG_THRESHOLD || Math.abs(e.screenY - y0) > DRAG_THRESHOLD) {
        stop();
        currentWindow.startDragging().catch(ignore);
      }
    };
    const onUp = () => {
      stop();
      playBubbleSfx();
      void togglePanel();
    };
    win.addEventListener("mousemove", onMove);
    win.addEventListener("mouseup", onUp);
  };
  // The web view's own menu (reload, back, ...) has no business on a desktop pet: a right press
  // does nothing at all.
  const onMenu = (e: Event) => e.preventDefault();
  area.addEventListener("mousedown", onDown);
  area.addEventListener("contextmenu", onMenu);
  return () => {
    area.removeEventListener("mousedown", onDown);
    area.removeEventListener("contextmenu", onMenu);
  };
}

export interface PetPage {
  readonly view: PetView;
  /** Resolves when the start sequence has run to its end. */
  readonly started: Promise<void>;
  stop(): void;
}

/** Builds the page inside `root` (the ROOT_W × ROOT_H root area) and runs the start sequence. */
export function startPetPage(root: HTMLElement): PetPage {
  let current: PetState | null = null;
  let timer: ReturnType<typeof setInterval> | null = null;
  let unlisten: (() => void) | null = null;
  let stopped = false;

  // Nobody sees a locked or blanked screen: the jellyfish then rests as on a hidden page.
  const screen = new ScreenAwareDocument(document);
  const view = new PetView({ state: null, onClickPet: ignore, document: screen });
  const unlistenScreen = listen<{ unseen?: unknown }>(SCREEN_UNSEEN_EVENT, (p) =>
    screen.setUnseen(p?.unseen === true),
  );
  root.appendChild(view.element);
  root.appendChild(view.announcer);
  // The jellyfish draws its first frame in the first animation frame; the one after that finds it
  // painted, and the shell then loads the panel's page, which it held back so as not to share the
  // start with it.
  // The input mask is read from the drawn canvas too, so it waits for the same frame.
  let firstFrame: number | null = null;
  const drawn = new Promise<void>((resolve) => {
    firstFrame = requestAnimationFrame(() => {
      firstFrame = requestAnimationFrame(() => {
        firstFrame = null;
        resolve();
        currentWindow.firstFrameDrawn().catch(ignore);
      });
    });
  });
  watchPresses(root);
  const canvas = root.querySelector("canvas");
  const stopShape = canvas ? followJellyfish(root, canvas, screen, drawn) : ignore;

  const render = () => view.update({ state: current });
  const setState = (state: PetState | null) => {
    current = state;
    render();
  };

  const subscribeAndRead = async () => {
    const binding = await loadBinding();
    if (!binding) return;
    try {
      await subscribePet(binding.token, binding.active_pet_id);
    } catch (e) {
      console.error("[pet] subscribe/read failed:", e);
      return;
    }
    setState(await readPetState());
  };

  const refresh = async () => {
    const binding = await loadBinding();
    if (!binding || binding.mode === "adopter") return;
    const state = await readBoundPetState(binding);
    if (state) setState(state);
  };

  // Nobody sees the state of a pet that is not seen: the refresh ticks rest with the jellyfish and
  // one runs at once when it is seen again.
  let refreshing = false;
  const followRefresh = (now: boolean) => {
    if (!refreshing || stopped) return;
    if (screen.hidden) {
      if (timer !== null) clearInterval(timer);
      timer = null;
    } else if (timer === null) {
      if (now) void refresh();
      timer = setInterval(() => void refresh(), REFRESH_MS);
    }
  };
  const onVisibility = () => followRefresh(true);
  screen.addEventListener("visibilitychange", onVisibility);

  const started = (async () => {
    await currentWindow.setBackgroundColor([0, 0, 0, 0]).catch(ignore);
    setPetStateListener((state) => setState(state));
    // The window is the user's from the moment it shows: a drag or a monitor change while the
    // service is slow to answer (or never does) must count, so these listen before anything
    // waits for the service.
    await currentWindow.onMoved(() => void savePosition());
    await currentWindow.onMonitorsChanged(() => void rescueWindow());
    const off = await onBindingUpdated(() => void subscribeAndRead());
    if (stopped) off();
    else unlisten = off;
    // Placed before anything waits for the service: the shell shows the window only once it
    // stands at its place, so a slow service must not keep it hidden.
    await placeWindow();
    await subscribeAndRead();
    refreshing = true;
    followRefresh(false);
    render();
  })();

  return {
    view,
    started,
    stop() {
      stopped = true;
      if (firstFrame !== null) cancelAnimationFrame(firstFrame);
      stopShape();
      screen.removeEventListener("visibilitychange", onVisibility);
      if (timer !== null) clearInterval(timer);
      timer = null;
      unlisten?.();
      unlisten = null;
      void unlistenScreen.then((off) => off());
    },
  };
}

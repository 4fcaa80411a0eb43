// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { jellyInputs } from "./fake-jellyfish";

const log: string[] = [];
vi.mock("./jellyfish", () => import("./fake-jellyfish"));
vi.mock("./input-shape", () => ({ followJellyfish: vi.fn(() => () => {}) }));
vi.mock("./bubble-sfx", () => ({ primeBubbleSfx: vi.fn(), playBubbleSfx: vi.fn() }));
vi.mock("../pet-client", () => ({
  loadBinding: vi.fn(),
  subscribePet: vi.fn(),
  readPetState: vi.fn(),
  setPetStateListener: vi.fn(),
  onBindingUpdated: vi.fn(),
}));
vi.mock("../bridge", () => ({
  invoke: vi.fn(),
  listen: vi.fn(() => Promise.resolve(() => undefined)),
  currentWindow: {
    setBackgroundColor: vi.fn(),
    currentMonitor: vi.fn(),
    availableMonitors: vi.fn(),
    cursorPosition: vi.fn(),
    outerPosition: vi.fn(),
    outerSize: vi.fn(),
    startDragging: vi.fn(),
    firstFrameDrawn: vi.fn(),
    onMoved: vi.fn(),
    onMonitorsChanged: vi.fn(),
  },
}));

import { currentWindow, invoke, listen } from "../bridge";
import {
  loadBinding,
  onBindingUpdated,
  readPetState,
  setPetStateListener,
  subscribePet,
} from "../pet-client";
import type { PetState } from "../pet-client/types";
import { playBubbleSfx, primeBubbleSfx } from "./bubble-sfx";
import { placementTarget, POSITION_KEY, startPetPage, watchPresses } from "./pet-page";
import { SCREEN_UNSEEN_EVENT } from "./screen-cover";

const win = vi.mocked(currentWindow);
const binding = { token: "tok", active_pet_id: 7, active_pet: { id: 7, name: "Mo" } };
const walkState: PetState = {
  id: 7,
  name: "Mo",
  activity: "walk",
  mood: "happy",
  message: "你好",
  appearance: { color: "#ff00aa" },
};

let bindingHandler: (() => void) | null = null;
let movedHandler: ((e: never) => void) | null = null;
let monitorsHandler: (() => void) | null = null;
let stateListener: ((s: PetState) => void) | null = null;

function record<T extends (...args: any[]) => any>(name: string, impl: T): T {
  return ((...args: Parameters<T>) => {
    log.push(name);
    return impl(...args);
  }) as T;
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
  log.length = 0;
  movedHandler = null;
  monitorsHandler = null;
  for (const k of Object.keys(jellyInputs)) delete jellyInputs[k];
  localStorage.clear();
  document.body.innerHTML = "";
  Object.defineProperty(window, "devicePixelRatio", { value: 1, configurable: true });
  win.setBackgroundColor.mockImplementation(
    record("background", () => Promise.reject(new Error("refused"))),
  );
  win.currentMonitor.mockImplementation(
    record("monitor", () =>
      Promise.resolve({
        position: { x: 0, y: 0 },
        size: { width: 1440, height: 900 },
        scaleFactor: 1,
      }),
    ),
  );
  win.availableMonitors.mockImplementation(
    record("monitors", () =>
      Promise.resolve([
        { position: { x: 0, y: 0 }, size: { width: 1440, height: 900 }, scaleFactor: 1 },
      ]),
    ),
  );
  win.cursorPosition.mockImplementation(record("pointer", () => Promise.resolve({ x: 5, y: 5 })));
  win.onMonitorsChanged.mockImplementation(
    record("onMonitorsChanged", (h: () => void) => {
      monitorsHandler = h;
      return Promise.resolve(() => {});
    }),
  );
  win.outerPosition.mockImplementation(
    record("outerPosition", () => Promise.resolve({ x: 300, y: 400 })),
  );
  win.outerSize.mockResolvedValue({ width: 160, height: 200 });
  win.startDragging.mockImplementation(record("drag", () => Promise.resolve(null)));
  win.firstFrameDrawn.mockResolvedValue(null);
  win.onMoved.mockImplementation(
    record("onMoved", (h: (e: never) => void) => {
      movedHandler = h;
      return Promise.resolve(() => {});
    }),
  );
  vi.mocked(invoke).mockImplementation(record("invoke", () => Promise.resolve(null)));
  vi.mocked(setPetStateListener).mockImplementation(
    record("listener", (l) => void (stateListener = l)),
  );
  vi.mocked(onBindingUpdated).mockImplementation(
    record("onBindingUpdated", (h: () => void) => {
      bindingHandler = h;
      return Promise.resolve(() => void (bindingHandler = null));
    }),
  );
  vi.mocked(loadBinding).mockImplementation(record("loadBinding", () => Promise.resolve(binding)));
  vi.mocked(subscribePet).mockImplementation(record("subscribe", () => Promise.resolve()));
  vi.mocked(readPetState).mockImplementation(record("read", () => Promise.resolve(walkState)));
  vi.mocked(primeBubbleSfx).mockClear();
  vi.mocked(playBubbleSfx).mockClear();
});

afterEach(() => {
  vi.useRealTimers();
  vi.clearAllMocks();
});

function root(): HTMLElement {
  const el = document.createElement("div");
  document.body.appendChild(el);
  return el;
}

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

describe("start", () => {
  it("follows moves and monitor changes while the service has not answered yet", async () => {
    // A service that hangs at start: its first read never comes back.
    vi.mocked(subscribePet).mockImplementation(record("subscribe", () => new Promise(() => {})));
    const page = startPetPage(root());
    await flush();
    await vi.waitFor(() => expect(log).toContain("subscribe"));
    const beforeService = log.slice(0, log.indexOf("loadBinding"));
    expect(beforeService).toEqual(expect.arrayContaining(["onMoved", "onMonitorsChanged"]));
    // A drag in that time is saved, and a monitor change is handled.
    win.outerPosition.mockResolvedValue({ x: 12, y: 34 });
    movedHandler!({} as never);
    await vi.waitFor(() =>
      expect(JSON.parse(localStorage.getItem(POSITION_KEY)!)).toEqual({ x: 12, y: 34 }),
    );
    log.length = 0;
    monitorsHandler!();
    await vi.waitFor(() => expect(log).toContain("monitors"));
    page.stop();
  });

  it("runs its steps in order and draws the service's state", async () => {
    const page = startPetPage(root());
    await page.started;
    expect(log).toEqual([
      "background",
      "listener",
      "onMoved",
      "onMonitorsChanged",
      "onBindingUpdated",
      "monitors",
      "pointer",
      "invoke",
      "loadBinding",
      "subscribe",
      "read",
    ]);
    expect(vi.mocked(subscribePet)).toHaveBeenCalledWith("tok", 7);
    expect(vi.mocked(invoke)).toHaveBeenCalledWith("move_pet_window", { x: 640, y: 620 });
    expect(jellyInputs).toEqual({ activity: "walk", mood: "happy", accentColor: "#ff00aa" });
    expect(document.querySelector(".pet-bubble")?.textContent).toBe("你好");
    // The bubble is read from a status region beside the pet's button, not from inside it.
    const status = document.querySelector('[role="status"]')!;
    expect([status.textContent, status.closest(".pet-view")]).toEqual(["你好", null]);
    expect(document.querySelector(".pet-bubble")!.getAttribute("aria-hidden")).toBe("true");
    const view = document.querySelector(".pet-view")!;
    expect([
      view.getAttribute("role"),
      view.getAttribute("tabindex"),
      view.getAttribute("aria-label"),
    ]).toEqual(["button", "0", "打开宠物面板"]);
    page.stop();
  });

  it("tells the shell of its first frame once that frame is painted, and only once", async () => {
    const frames: FrameRequestCallback[] = [];
    const raf = vi.spyOn(window, "requestAnimationFrame").mockImplementation((cb) => {
      frames.push(cb);
      return frames.length - 1;
    });
    const caf = vi.spyOn(window, "cancelAnimationFrame").mockImplementation((id) => {
      frames[id] = () => {};
    });
    const runFrame = () => {
      for (const cb of frames.splice(0)) cb(0);
    };
    const page = startPetPage(root());
    await page.started;
    runFrame(); // the jellyfish's first frame is drawn in this one
    expect(win.firstFrameDrawn).not.toHaveBeenCalled();
    runFrame();
    runFrame();
    expect(win.firstFrameDrawn).toHaveBeenCalledTimes(1);
    page.stop();

    // A page stopped before its first frame tells nothing.
    win.firstFrameDrawn.mockClear();
    const early = startPetPage(root());
    early.stop();
    await early.started;
    runFrame();
    runFrame();
    expect(win.firstFrameDrawn).not.toHaveBeenCalled();
    raf.mockRestore();
    caf.mockRestore();
  });

  it("without a binding never calls the service and draws the defaults", async () => {
    vi.mocked(loadBinding).mockResolvedValue(null);
    const page = startPetPage(root());
    await page.started;
    expect(vi.mocked(subscribePet)).not.toHaveBeenCalled();
    expect(jellyInputs).toEqual({ activity: "idle", mood: "neutral", accentColor: "#92ecff" });
    expect(document.querySelector(".pet-bubble")).toBeNull();
    page.stop();
  });

  it("logs a failed subscription and keeps the state; binding-updated subscribes again", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    vi.mocked(subscribePet).mockRejectedValueOnce(new Error("down"));
    const page = startPetPage(root());
    await page.started;
    expect(errors).toHaveBeenCalledWith("[pet] subscribe/read failed:", expect.any(Error));
    expect(vi.mocked(readPetState)).not.toHaveBeenCalled();
    bindingHandler!();
    await flush();
    expect(vi.mocked(subscribePet)).toHaveBeenCalledTimes(2);
    expect(jellyInputs.activity).toBe("walk");
    stateListener!({ ...walkState, activity: "talk", message: "" });
    expect(jellyInputs.activity).toBe("talk");
    expect(document.querySelector(".pet-bubble")).toBeNull();
    expect(document.querySelector('[role="status"]')!.textContent).toBe("");
    page.stop();
    expect(bindingHandler).toBeNull();
    errors.mockRestore();
  });
});

describe("refresh", () => {
  async function tick() {
    log.length = 0;
    vi.advanceTimersByTime(5000);
    await flush();
  }

  it("does nothing in adopter mode", async () => {
    vi.mocked(loadBinding).mockImplementation(
      record("loadBinding", () => Promise.resolve({ ...binding, mode: "adopter" as const })),
    );
    const page = startPetPage(root());
    await page.started;
    await tick();
    expect(log).toEqual(["loadBinding"]);
    page.stop();
  });

  it.each([
    ["a state comes back", [walkState], ["loadBinding", "read"]],
    [
      "no state comes back: renews the subscription once",
      [null, walkState],
      ["loadBinding", "read", "subscribe", "read"],
    ],
    ["still none after renewing", [null, null], ["loadBinding", "read", "subscribe", "read"]],
  ])("%s", async (_name, reads, calls) => {
    const page = startPetPage(root());
    await page.started;
    stateListener!({ ...walkState, mood: "sleepy" });
    for (const r of reads)
      vi.mocked(readPetState).mockImplementationOnce(
        record("read", () => Promise.resolve(r as PetState | null)),
      );
    await tick();
    expect(log).toEqual(calls);
    expect(jellyInputs.mood).toBe(reads.at(-1) ? "happy" : "sleepy");
    page.stop();
  });

  it("stops with the page", async () => {
    const page = startPetPage(root());
    await page.started;
    page.stop();
    await tick();
    expect(log).toEqual([]);
  });

  it("rests while the screen is unseen and reads at once when it is seen again", async () => {
    const page = startPetPage(root());
    await page.started;
    const unseen = vi
      .mocked(listen)
      .mock.calls.find(([event]) => event === SCREEN_UNSEEN_EVENT)![1] as (p: unknown) => void;
    unseen({ unseen: true });
    await tick();
    await tick();
    expect(log).toEqual([]);
    unseen({ unseen: false });
    await flush();
    expect(log).toEqual(["loadBinding", "read"]);
    await tick();
    expect(log).toEqual(["loadBinding", "read"]);
    page.stop();
  });
});

describe("placement", () => {
  const monitor = (x: number, width: number, height: number) => ({
    position: { x, y: 0 },
    size: { width, height },
    scaleFactor: 1,
  });
  it.each([
    [
      "a stored position on screen, as it is",
      '{"x":1300,"y":-50}',
      1,
      [monitor(0, 1440, 900)],
      { x: 1300, y: -50 },
    ],
    [
      "a stored position on no monitor: the nearest monitor's spot",
      '{"x":3000,"y":100}',
      1,
      [monitor(0, 1440, 900)],
      { x: 640, y: 620 },
    ],
    [
      "a stored position while no monitor is known, as it is",
      '{"x":3000,"y":100}',
      1,
      [],
      { x: 3000, y: 100 },
    ],
    ["1440 × 900 at ratio 1", null, 1, [monitor(0, 1440, 900)], { x: 640, y: 620 }],
    ["2880 × 1800 at ratio 2", null, 2, [monitor(0, 2880, 1800)], { x: 1280, y: 1240 }],
    [
      "the monitor under the pointer, with its offset",
      null,
      1,
      [monitor(-1280, 1280, 1024), monitor(0, 1440, 900)],
      { x: 640, y: 620 },
    ],
    [
      "a stored null falls back to the default",
      "null",
      1,
      [monitor(0, 1440, 900)],
      { x: 640, y: 620 },
    ],
    [
      "an unparsable stored value falls back to the default",
      "{x:",
      1,
      [monitor(0, 1440, 900)],
      { x: 640, y: 620 },
    ],
    [
      "a stored value without numbers is passed for the command to refuse",
      "5",
      1,
      [monitor(0, 1440, 900)],
      { x: null, y: null },
    ],
  ])("%s", async (_name, stored, ratio, monitors, expected) => {
    if (stored !== null) localStorage.setItem(POSITION_KEY, stored);
    Object.defineProperty(window, "devicePixelRatio", { value: ratio, configurable: true });
    win.availableMonitors.mockResolvedValue(monitors);
    win.cursorPosition.mockResolvedValue({ x: 700, y: 400 });
    expect(await placementTarget()).toEqual(expected);
  });

  it.each([
    ["with the pointer on no monitor", { x: 9000, y: 0 }],
    ["when the pointer cannot be read", null],
  ])("falls back to the window's monitor %s", async (_name, pointer) => {
    win.availableMonitors.mockResolvedValue([monitor(0, 1440, 900)]);
    if (pointer) win.cursorPosition.mockResolvedValue(pointer);
    else win.cursorPosition.mockRejectedValue(new Error("no pointer"));
    win.currentMonitor.mockResolvedValue(monitor(1440, 1280, 1024));
    expect(await placementTarget()).toEqual({ x: 2000, y: 744 });
    win.currentMonitor.mockResolvedValue(null);
    expect(await placementTarget()).toBeNull();
  });

  it("moves a pet that lies on no monitor after the monitors changed, and only such a pet", async () => {
    const page = startPetPage(root());
    await page.started;
    const moves = () => vi.mocked(invoke).mock.calls.filter(([c]) => c === "move_pet_window");
    const before = moves().length;
    win.outerPosition.mockResolvedValue({ x: 1000, y: 600 });
    monitorsHandler!();
    await flush();
    expect(moves().length).toBe(before);
    win.outerPosition.mockResolvedValue({ x: 2000, y: 600 });
    monitorsHandler!();
    await flush();
    expect(moves().slice(before)).toEqual([["move_pet_window", { x: 640, y: 620 }]]);
    page.stop();
  });

  it("ignores a refused move and saves this window's position on every move event", async () => {
    vi.mocked(invoke).mockRejectedValue(new Error("refused"));
    const page = startPetPage(root());
    await expect(page.started).resolves.toBeUndefined();
    win.outerPosition.mockResolvedValueOnce({ x: 12, y: 34 });
    movedHandler!(undefined as never);
    await flush();
    expect(localStorage.getItem(POSITION_KEY)).toBe('{"x":12,"y":34}');
    page.stop();
  });
});

describe("press and release", () => {
  function press(area: HTMLElement, button: number, moveBy: [number, number] | null) {
    area.dispatchEvent(
      new MouseEvent("mousedown", { button, screenX: 100, screenY: 100, bubbles: true }),
    );
    if (moveBy) {
      window.dispatchEvent(
        new MouseEvent("mousemove", { screenX: 100 + moveBy[0], screenY: 100 + moveBy[1] }),
      );
    }
    window.dispatchEvent(new MouseEvent("mouseup", { button, screenX: 100, screenY: 100 }));
  }

  it.each([
    ["no movement is a click", 0, null, "click"],
    ["4 px across is a click", 0, [4, 0], "click"],
    ["4 px up is a click", 0, [0, -4], "click"],
    ["5 px across is a drag", 0, [5, 0], "drag"],
    ["5 px down is a drag", 0, [-2, 5], "drag"],
    ["the right button does nothing", 2, null, "nothing"],
    ["the middle button does nothing", 1, [9, 9], "nothing"],
  ] as const)("%s", async (_name, button, moveBy, outcome) => {
    const area = root();
    watchPresses(area);
    log.length = 0;
    press(area, button, moveBy as [number, number] | null);
    await flush();
    const toggles = vi.mocked(invoke).mock.calls.filter(([cmd]) => cmd === "toggle_pet_panel");
    expect(vi.mocked(primeBubbleSfx).mock.calls.length).toBe(outcome === "nothing" ? 0 : 1);
    expect(vi.mocked(playBubbleSfx).mock.calls.length).toBe(outcome === "click" ? 1 : 0);
    expect(win.startDragging.mock.calls.length).toBe(outcome === "drag" ? 1 : 0);
    expect(toggles).toEqual(
      outcome === "click"
        ? [["toggle_pet_panel", { petX: 300, petY: 400, petW: 160, petH: 200, scale: 1 }]]
        : [],
    );
  });

  it("keeps the web view's menu off the pet", () => {
    const area = root();
    watchPresses(area);
    const menu = new MouseEvent("contextmenu", { button: 2, bubbles: true, cancelable: true });
    area.dispatchEvent(menu);
    expect(menu.defaultPrevented).toBe(true);
  });

  it("logs a failed toggle", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    vi.mocked(invoke).mockRejectedValue(new Error("nope"));
    const area = root();
    watchPresses(area);
    press(area, 0, null);
    await flush();
    expect(errors).toHaveBeenCalledWith("[pet] toggle_pet_panel error:", expect.any(Error));
    errors.mockRestore();
  });

  it("the pet view's own click and keys reach onClickPet, with the key's default suppressed", async () => {
    const { PetView } = await import("./pet-view");
    const onClickPet = vi.fn();
    const view = new PetView({ state: null, onClickPet });
    view.element.click();
    const keys = ["Enter", " ", "a"].map((key) => {
      const e = new KeyboardEvent("keydown", { key, cancelable: true });
      view.element.dispatchEvent(e);
      return e.defaultPrevented;
    });
    expect(keys).toEqual([true, true, false]);
    expect(onClickPet).toHaveBeenCalledTimes(3);
  });
});

// @vitest-environment jsdom
// What a screen-reader or keyboard user meets in the panel: names in words, the tab list, the
// live chat log, and where the keyboard focus goes.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../pet-client", () => ({
  CHAT_HISTORY_LIMIT: 100,
  SERVICE_ENDPOINT: "http://service.test/mcp",
  adoptPet: vi.fn(),
  broadcastBindingUpdated: vi.fn(),
  chatWithPet: vi.fn(),
  clearBinding: vi.fn(),
  createQrLogin: vi.fn(),
  getDeviceId: vi.fn(),
  interactWithPet: vi.fn(),
  loadBinding: vi.fn(),
  readBinding: vi.fn(),
  loadChatHistory: vi.fn(() => []),
  pollGoogleLogin: vi.fn(),
  pollQrLogin: vi.fn(),
  readPetState: vi.fn(),
  saveBinding: vi.fn(),
  saveChatHistory: vi.fn(),
  selectPet: vi.fn(),
  setEndpoint: vi.fn(),
  setPetStateListener: vi.fn(),
  startGoogleLogin: vi.fn(),
  subscribePet: vi.fn(),
}));
vi.mock("../bridge", () => ({
  invoke: vi.fn(),
  openUrl: vi.fn(),
  currentWindow: { startDragging: vi.fn() },
}));

import { act } from "preact/test-utils";
import { invoke } from "../bridge";
import * as service from "../pet-client";
import type { Binding, PetRecord } from "../pet-client";
import { followContrast } from "./contrast";
import { PanelController } from "./controller";
import { firstControl } from "./focus";
import { Panel } from "./Panel";
import { click, deferred, flush, mount } from "./test-helpers";

const s = vi.mocked(service);
const pets: PetRecord[] = [
  { id: 1, name: "Mochi", appearance: { icon_url: "", emoji: "🐱", pet_type: "猫" } },
  { id: 2, name: "Kumo", appearance: { icon_url: "", emoji: "🐶", pet_type: "狗" } },
];
const bound = (extra: Partial<Binding> = {}): Binding => ({
  token: "tok",
  active_pet_id: 1,
  active_pet: pets[0],
  ...extra,
});

let c: PanelController;
let view: ReturnType<typeof mount>;

beforeEach(() => {
  for (const fn of Object.values(s))
    if (typeof fn === "function") (fn as ReturnType<typeof vi.fn>).mockReset();
  s.loadChatHistory.mockReturnValue([]);
  s.readBinding.mockResolvedValue({ status: "signed-out" });
  s.readPetState.mockResolvedValue(null);
  s.getDeviceId.mockResolvedValue("dev-1");
  s.createQrLogin.mockResolvedValue({ qr_image_url: "https://img.test/qr.png", scene_id: "s1" });
  s.pollQrLogin.mockResolvedValue({ status: "waiting" });
  s.startGoogleLogin.mockResolvedValue({ auth_url: "https://accounts.test/a" });
  s.pollGoogleLogin.mockResolvedValue({ status: "waiting" });
  for (const fn of [s.subscribePet, s.selectPet, s.saveBinding, s.interactWithPet])
    fn.mockResolvedValue(undefined);
  vi.mocked(invoke).mockReset().mockResolvedValue([]);
  c = new PanelController();
});

afterEach(() => {
  view.unmount();
  c.dispose();
});

async function start(binding: Binding | null = null) {
  if (binding) s.readBinding.mockResolvedValue({ status: "signed-in", binding });
  view = mount(<Panel controller={c} />);
  await act(() => c.start());
  await flush();
}

/**
 * The name an assistive technology gives an element, as far as the panel uses the rules: the
 * aria-label, else the image's alt, else the text of the children not hidden from it.
 */
function accessibleName(el: Element): string {
  const label = el.getAttribute("aria-label");
  if (label !== null) return label;
  if (el instanceof HTMLImageElement) return el.alt;
  let text = "";
  for (const child of el.childNodes) {
    if (child.nodeType === Node.TEXT_NODE) text += child.textContent;
    else if (child instanceof Element && child.getAttribute("aria-hidden") !== "true")
      text += accessibleName(child);
  }
  return text.trim();
}

/** A name made of symbols and pictographs only, with no word a screen reader could say. */
const glyphOnly = (name: string) => !/[\p{L}\p{N}]/u.test(name);

const active = () => document.activeElement as HTMLElement | null;

describe("names", () => {
  it.each([
    ["sign-in", null],
    ["chat", bound()],
    ["chat in adopter mode", bound({ mode: "adopter", local_url: "http://127.0.0.1:1/mcp" })],
  ])("every control of the %s view has a name in words", async (_, binding) => {
    s.readBinding.mockResolvedValue(
      binding ? { status: "signed-in", binding } : { status: "signed-out" },
    );
    await start();
    const controls = [...view.root.querySelectorAll("button, textarea, [role=tab], img")];
    expect(controls.length).toBeGreaterThan(3);
    for (const el of controls) {
      const name = accessibleName(el);
      expect(name, el.outerHTML).not.toBe("");
      expect(glyphOnly(name), `${el.outerHTML} is named "${name}"`).toBe(false);
    }
  });

  it("the title bar names its buttons, and the unlink button says it signs out", async () => {
    await start(bound());
    const names = [...view.root.querySelectorAll(".np-titlebar button")].map(accessibleName);
    expect(names).toEqual(["退出登录", "收起面板", "退出程序"]);
    // What the eye sees stays as it was.
    const faces = [...view.root.querySelectorAll(".np-titlebar button")].map((b) => b.textContent);
    expect(faces).toEqual(["退出", "✕", "⏻"]);
  });

  it("the QR image says it is a code to scan and keeps its alternative text", async () => {
    await start();
    const img = view.root.querySelector<HTMLImageElement>("img.np-qr")!;
    expect(img.alt).toBe("微信扫码");
    expect(accessibleName(img)).toMatch(/^微信扫码.*二维码/);
  });

  it("the chat input is labelled with the pet's name", async () => {
    await start(bound());
    expect(accessibleName(view.root.querySelector("textarea")!)).toBe("发给Mochi的消息");
  });
});

describe("sign-in tabs", () => {
  const tabs = () => [...view.root.querySelectorAll<HTMLElement>('[role="tab"]')];
  const selected = () =>
    tabs().map((t) => [t.textContent, t.getAttribute("aria-selected"), t.tabIndex]);

  it("are a tab list with one selected tab, the only one the Tab key stops at", async () => {
    await start();
    expect(view.root.querySelector('[role="tablist"]')!.contains(tabs()[0])).toBe(true);
    expect(selected()).toEqual([
      ["微信登录", "true", 0],
      ["Google 登录", "false", -1],
    ]);
    await click(tabs()[1]);
    expect(selected()).toEqual([
      ["微信登录", "false", -1],
      ["Google 登录", "true", 0],
    ]);
  });

  it.each([
    ["ArrowRight", "Google 登录"],
    ["ArrowLeft", "Google 登录"],
    ["End", "Google 登录"],
    ["Home", "微信登录"],
  ])("%s selects and focuses %s; the selected tab is not started over", async (key, label) => {
    await start();
    s.createQrLogin.mockClear();
    await act(async () => {
      tabs()[0].dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
    });
    await flush();
    const sel = tabs().find((t) => t.getAttribute("aria-selected") === "true")!;
    expect(sel.textContent).toBe(label);
    expect(active()).toBe(sel);
    expect(s.createQrLogin).not.toHaveBeenCalled();
  });
});

describe("the chat log", () => {
  it("is a polite live log that exposes a reply once it is complete, with its speaker", async () => {
    const rest = deferred<void>();
    s.chatWithPet.mockImplementation(async function* () {
      yield "Hel";
      await rest.promise;
      yield "lo";
    });
    await start(bound());
    const log = view.root.querySelector('[role="log"]')!;
    expect([log.getAttribute("aria-live"), accessibleName(log)]).toEqual([
      "polite",
      "和Mochi的对话",
    ]);
    const input = view.root.querySelector("textarea")!;
    await act(async () => {
      input.value = "hi";
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => {
      input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    });
    await flush();
    const rows = () => [...log.querySelectorAll<HTMLElement>(".np-row")];
    /** A row as read: its speaker (generated text), then its text, unless hidden. */
    const read = (r: HTMLElement) => [
      r.getAttribute("aria-hidden"),
      r.querySelector<HTMLElement>(".np-bubble")!.dataset.speaker,
      r.textContent,
    ];
    // While it streams, the reply is shown but kept from the log's announcements.
    expect(rows().map(read)).toEqual([
      [null, "我：", "hi"],
      ["true", "Mochi：", "🐱Hel"],
    ]);
    const streaming = rows()[1];
    rest.resolve();
    await flush();
    // Complete, it comes in as a new row, which the live log announces once, whole.
    expect(rows().map(read)).toEqual([
      [null, "我：", "hi"],
      [null, "Mochi：", "🐱Hello"],
    ]);
    expect(rows()[1]).not.toBe(streaming);
    expect(streaming.isConnected).toBe(false);
  });
});

describe("keyboard", () => {
  it("Escape hides the panel as its close button does, but not while composing", async () => {
    await start();
    const press = (init: KeyboardEventInit) =>
      act(() => {
        document.activeElement!.dispatchEvent(
          new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }),
        );
      });
    await press({ key: "Escape", isComposing: true });
    await press({ key: "Enter" });
    expect(invoke).not.toHaveBeenCalledWith("close_pet_panel");
    await press({ key: "Escape" });
    expect(vi.mocked(invoke).mock.calls).toEqual([["close_pet_panel"]]);
  });

  it("after each view change the focus is on the view's first control", async () => {
    await start();
    expect(active()?.textContent).toBe("微信登录");
    await act(() => c.handlePetsReady("tok", pets));
    await flush();
    expect(active()?.classList.contains("np-pet")).toBe(true);
    expect(active()?.textContent).toContain("Mochi");
    await click(active()!);
    expect(active()).toBe(view.root.querySelector("textarea"));
  });

  it("a chat that cannot send yet puts the focus on its first usable control", async () => {
    s.readBinding.mockResolvedValue({ status: "unanswered", binding: bound({ token: "" }) });
    view = mount(<Panel controller={c} />);
    await act(() => c.start());
    await flush();
    expect(active()?.getAttribute("aria-label")).toBe("戳一下");
  });

  it("when the window gets the focus with nothing focused, the view's first control takes it", async () => {
    await start(bound());
    active()!.blur();
    expect(active()).toBe(document.body);
    await act(() => void window.dispatchEvent(new FocusEvent("focus")));
    expect(active()).toBe(view.root.querySelector("textarea"));
    // Focus the user put elsewhere stays there.
    const poke = view.root.querySelector<HTMLElement>(".np-poke")!;
    poke.focus();
    await act(() => void window.dispatchEvent(new FocusEvent("focus")));
    expect(active()).toBe(poke);
  });

  it("focus rings follow the keyboard: none after a click or the page's own focus moves", async () => {
    await start();
    const mode = () => document.documentElement.dataset.modality;
    expect(mode()).toBe("pointer");
    document.activeElement!.dispatchEvent(
      new KeyboardEvent("keydown", { bubbles: true, key: "Shift" }),
    );
    expect(mode()).toBe("pointer");
    document.activeElement!.dispatchEvent(
      new KeyboardEvent("keydown", { bubbles: true, key: "Tab" }),
    );
    expect(mode()).toBe("keyboard");
    document.body.dispatchEvent(new Event("pointerdown", { bubbles: true }));
    expect(mode()).toBe("pointer");
  });

  it("first controls are chosen by preference, passing over disabled ones", () => {
    const root = document.createElement("div");
    root.innerHTML =
      '<button id="a">a</button><textarea class="np-input" disabled></textarea><button class="np-pet" id="p">p</button>';
    expect(firstControl(root)?.id).toBe("p");
    root.querySelector("#p")!.remove();
    expect(firstControl(root)?.id).toBe("a");
  });
});

describe("contrast", () => {
  it("mirrors the desktop's prefers-contrast into the root element and follows changes", () => {
    let listener: (() => void) | null = null;
    const query = {
      matches: true,
      addEventListener: (_: string, l: () => void) => void (listener = l),
      removeEventListener: vi.fn(),
    };
    const root = document.createElement("html");
    const stop = followContrast(root, () => query as unknown as MediaQueryList);
    expect(root.dataset.contrast).toBe("more");
    query.matches = false;
    listener!();
    expect(root.dataset.contrast).toBeUndefined();
    stop();
    expect(query.removeEventListener).toHaveBeenCalledWith("change", listener);
  });
});

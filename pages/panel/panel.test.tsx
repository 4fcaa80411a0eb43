// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../pet-client", () => ({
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
import { currentWindow, invoke, openUrl } from "../bridge";
import * as service from "../pet-client";
import type { Binding, PetRecord } from "../pet-client";
import { Panel } from "./Panel";
import { PanelController } from "./controller";
import { button, click, flush, mount } from "./test-helpers";

const s = vi.mocked(service);
const pets: PetRecord[] = [
  {
    id: 1,
    name: "Mochi",
    appearance: { icon_url: "https://img.test/m.png", emoji: "🐱", pet_type: "猫" },
  },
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
const text = () => view.root.textContent ?? "";

beforeEach(() => {
  for (const fn of Object.values(s))
    if (typeof fn === "function") (fn as ReturnType<typeof vi.fn>).mockClear();
  s.loadBinding.mockResolvedValue(null);
  s.readBinding.mockImplementation(async () => {
    const binding = await s.loadBinding();
    return binding ? { status: "signed-in", binding } : { status: "signed-out" };
  });
  s.readPetState.mockResolvedValue(null);
  s.getDeviceId.mockResolvedValue("dev-1");
  s.createQrLogin.mockResolvedValue({ qr_image_url: "https://img.test/qr.png", scene_id: "s1" });
  s.pollQrLogin.mockResolvedValue({ status: "waiting" });
  s.startGoogleLogin.mockResolvedValue({ auth_url: "https://accounts.test/a" });
  s.pollGoogleLogin.mockResolvedValue({ status: "waiting" });
  for (const fn of [
    s.adoptPet,
    s.broadcastBindingUpdated,
    s.clearBinding,
    s.saveBinding,
    s.selectPet,
    s.setEndpoint,
    s.subscribePet,
  ])
    fn.mockResolvedValue(undefined);
  vi.mocked(invoke).mockReset().mockResolvedValue([]);
  vi.mocked(openUrl).mockReset().mockResolvedValue(undefined);
  vi.mocked(currentWindow.startDragging).mockReset().mockResolvedValue(null);
  c = new PanelController();
});

afterEach(() => {
  view.unmount();
  c.dispose();
});

async function start() {
  view = mount(<Panel controller={c} />);
  await act(() => c.start());
  await flush();
}

describe("a keyring that has not answered at start", () => {
  it("shows the pet's chat with a quiet line, not the sign-in view, and no way to send yet", async () => {
    s.readBinding.mockResolvedValueOnce({ status: "unanswered", binding: bound({ token: "" }) });
    await start();
    expect(text()).toContain("系统钥匙环还没有响应，稍后自动重试…");
    expect(view.root.querySelector(".np-chat-name")!.textContent).toBe("Mochi");
    expect(view.root.querySelector("textarea")!.disabled).toBe(true);
    expect(view.root.querySelector(".np-qr, .np-signin")).toBeNull();
    expect(text()).not.toContain("扫码");
  });
});

describe("title bar", () => {
  it("shows loading first, then sign-in without a binding; close and quit call the shell", async () => {
    view = mount(<Panel controller={c} />);
    expect(text()).toContain("加载中…");
    await act(() => c.start());
    await flush();
    expect(view.root.querySelector('button[title="解除绑定"]')).toBeNull();
    expect(view.root.querySelector(".np-brand")!.textContent).toBe("nubo");
    await click(view.root.querySelector('button[title="收起面板"]')!);
    await click(view.root.querySelector('button[title="退出程序"]')!);
    expect(vi.mocked(invoke).mock.calls).toEqual([["close_pet_panel"], ["quit_app"]]);
  });

  it("pressing the bar drags the window, pressing a button does not", async () => {
    await start();
    const bar = view.root.querySelector(".np-titlebar")!;
    const press = (el: Element) =>
      act(() => void el.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0 })));
    await press(view.root.querySelector('button[title="收起面板"]')!);
    expect(currentWindow.startDragging).not.toHaveBeenCalled();
    await press(bar.querySelector(".np-brand")!);
    expect(currentWindow.startDragging).toHaveBeenCalledTimes(1);
  });

  it.each([
    [bound(), ["claude"], { badge: false, banner: true }],
    [bound(), [], { badge: false, banner: false }],
    [
      bound({ mode: "adopter", local_url: "http://127.0.0.1:18789/mcp" }),
      ["claude"],
      { badge: true, banner: false },
    ],
  ])("binding %j with tools %j", async (b, tools, expected) => {
    s.loadBinding.mockResolvedValue(b);
    vi.mocked(invoke).mockResolvedValue(tools);
    await start();
    expect(view.root.querySelector('button[title="解除绑定"]')!.textContent).toBe("退出");
    expect(text().includes("🏠 领养")).toBe(expected.badge);
    expect(text().includes("🏠 检测到本地 LLM，点击升级为领养模式 →")).toBe(expected.banner);
  });

  it("the banner opens adopter mode; unlink returns to a fresh QR code without banner", async () => {
    s.loadBinding.mockResolvedValue(bound());
    vi.mocked(invoke).mockResolvedValue(["claude"]);
    await start();
    await click(button(view.root, "🏠 检测到本地 LLM，点击升级为领养模式 →"));
    expect(text()).toContain("🏠 领养模式");
    await click(button(view.root, "返回"));
    expect(view.root.querySelector(".np-chat")).not.toBeNull();
    await click(button(view.root, "退出"));
    expect(text()).not.toContain("检测到本地 LLM");
    expect(view.root.querySelector<HTMLImageElement>("img.np-qr")!.src).toBe(
      "https://img.test/qr.png",
    );
  });

  it("the chat view without a binding leaves the body empty", async () => {
    await start();
    await act(() => void c.onCancel());
    expect(view.root.querySelector(".np-body")!.childElementCount).toBe(0);
  });
});

describe("sign-in view", () => {
  it("shows the code, the countdown and both tabs", async () => {
    await start();
    const img = view.root.querySelector<HTMLImageElement>("img.np-qr")!;
    expect([img.alt, img.width, img.height]).toEqual(["微信扫码", 200, 200]);
    expect(text()).toContain("扫码后自动跳转 · 剩余 120s");
    expect(view.root.querySelector(".np-tab.np-active")!.textContent).toBe("微信登录");
    await click(button(view.root, "Google 登录"));
    expect(view.root.querySelector(".np-tab.np-active")!.textContent).toBe("Google 登录");
    await click(button(view.root, "Sign in with Google"));
    expect(text()).toContain("已在浏览器打开 Google 登录登录成功后自动返回");
    await click(button(view.root, "取消"));
    expect(button(view.root, "Sign in with Google")).toBeTruthy();
  });

  it("a failed code shows the error and 重试", async () => {
    s.createQrLogin.mockRejectedValueOnce(new Error("down"));
    await start();
    expect(view.root.querySelector(".np-error")!.textContent).toBe("获取二维码失败：down");
    await click(button(view.root, "重试"));
    expect(view.root.querySelector("img.np-qr")).not.toBeNull();
  });
});

describe("pet lists", () => {
  it("the pet list shows pictures, names and types; its footer opens the adoption page", async () => {
    await start();
    await act(() => c.handlePetsReady("tok", pets));
    expect(view.root.querySelector("h2")!.textContent).toBe("选择要一起生活的宠物");
    const rows = [...view.root.querySelectorAll(".np-pet")];
    expect(rows.map((r) => r.textContent)).toEqual(["Mochi猫", "🐶Kumo狗"]);
    expect(rows[0].querySelector("img")!.alt).toBe("Mochi");
    await click(button(view.root, "+ 去官网再领养一个"));
    expect(openUrl).toHaveBeenCalledWith("http://127.0.0.1:18790/adopt");
    expect(c.state.view).toBe("select");
    await click(rows[1]);
    expect(s.selectPet).toHaveBeenCalledWith("tok", 2, "dev-1");
    expect(view.root.querySelector(".np-chat-name")!.textContent).toBe("Kumo");
  });

  it("no pets: the empty text", async () => {
    await start();
    await act(() => c.handlePetsReady("tok", []));
    expect(view.root.querySelector(".np-empty")!.textContent).toBe("暂无可选宠物");
  });

  it.each([
    ["google", "重新登录"],
    ["wechat", "重新扫码"],
  ] as const)(
    "the adoption list after %s sign-in has the footer %s, which signs in again",
    async (method, label) => {
      await start();
      await act(() => c.handleAdoptRequired("tok", [], method));
      expect(view.root.querySelector("h2")!.textContent).toBe("选择要领养的宠物");
      expect(view.root.querySelector(".np-empty")!.textContent).toBe("暂无可领养宠物");
      s.createQrLogin.mockClear();
      await click(button(view.root, label));
      expect(s.createQrLogin).toHaveBeenCalledTimes(1);
      expect(view.root.querySelector("img.np-qr")).not.toBeNull();
    },
  );

  it("a failed click in the adoption list leaves the list", async () => {
    s.adoptPet.mockRejectedValueOnce(new Error("x"));
    await start();
    await act(() => c.handleAdoptRequired("tok", pets, "wechat"));
    await click(view.root.querySelectorAll(".np-pet")[0]);
    expect(c.state.view).toBe("adopt");
    await click(view.root.querySelectorAll(".np-pet")[0]);
    expect(c.state.view).toBe("chat");
  });
});

// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../pet-client", () => ({
  SERVICE_ENDPOINT: "http://service.test/mcp",
  readPetState: vi.fn(),
  saveBinding: vi.fn(),
  setEndpoint: vi.fn(),
  subscribePet: vi.fn(),
}));
vi.mock("../bridge", () => ({ invoke: vi.fn(), openUrl: vi.fn() }));

import { invoke, openUrl } from "../bridge";
import { readPetState, saveBinding, setEndpoint, subscribePet } from "../pet-client";
import type { Binding } from "../pet-client";
import {
  AdopterFlow,
  NOT_LISTENING_TEXT,
  UNSAFE_COMMAND_TEXT,
  adopterPhase,
  connectLocalServer,
  serverCommand,
} from "./adopter";
import { AdopterView } from "./AdopterView";
import { button, click, deferred, flush, mount } from "./test-helpers";

const binding: Binding = {
  token: "tok-123",
  active_pet_id: 42,
  active_pet: { id: 42, name: "Mochi" },
};
let listening: boolean;
let tools: string[] | Promise<string[]>;
let installed: boolean | Promise<boolean>;

beforeEach(() => {
  listening = true;
  tools = ["claude"];
  installed = false;
  vi.mocked(invoke)
    .mockReset()
    .mockImplementation(async (cmd: string) => {
      if (cmd === "detect_local_llm") return tools;
      if (cmd === "detect_nubo_server") return installed;
      if (cmd === "check_local_server") return listening;
      throw new Error(`unexpected ${cmd}`);
    });
  vi.mocked(openUrl).mockReset().mockResolvedValue(undefined);
  for (const f of [saveBinding, setEndpoint, subscribePet])
    vi.mocked(f).mockReset().mockResolvedValue(undefined);
  vi.mocked(readPetState).mockReset().mockResolvedValue({ id: 42, name: "Local" });
});

let view: ReturnType<typeof mount> | undefined;
afterEach(() => {
  view?.unmount();
  view = undefined;
});

describe("serverCommand", () => {
  const tail = " --port 18789";
  it.each([
    [["ollama"], " --llm ollama" + tail],
    [["claude", "ollama"], tail],
    [["codex"], tail],
    [["codex", "ollama"], tail],
    [[], tail],
  ])("tools %j end the command with %j", (found, end) => {
    expect(serverCommand(binding, found, false)).toBe(
      "npx @nubo/server start --pet-id 42 --token tok-123" + end,
    );
    // The installed command takes the same arguments in the same order.
    expect(serverCommand(binding, found, true)).toBe(
      "nubo-server start --pet-id 42 --token tok-123" + end,
    );
  });

  it("writes a text id as it is", () => {
    expect(serverCommand({ ...binding, active_pet_id: "p-9" }, ["claude"], false)).toContain(
      "--pet-id p-9 --token",
    );
  });
});

describe("connectLocalServer", () => {
  it("nothing listening: the error text, the endpoint untouched", async () => {
    listening = false;
    const onAdopted = vi.fn();
    expect(await connectLocalServer(binding, onAdopted)).toBe(
      "无法连接到 127.0.0.1:18789，请先在终端运行上方命令",
    );
    expect(invoke).toHaveBeenCalledWith("check_local_server", { port: 18789 });
    expect(setEndpoint).not.toHaveBeenCalled();
    expect(onAdopted).not.toHaveBeenCalled();
  });

  it.each([
    ["the subscription", () => vi.mocked(subscribePet).mockRejectedValue(new Error("msg"))],
    ["the save", () => vi.mocked(saveBinding).mockRejectedValue(new Error("msg"))],
  ])(
    "a failure of %s: the error text and the endpoint back at the service",
    async (_n, arrange) => {
      arrange();
      const onAdopted = vi.fn();
      expect(await connectLocalServer(binding, onAdopted)).toBe("连接成功但初始化失败：Error: msg");
      expect(vi.mocked(setEndpoint).mock.calls).toEqual([
        ["http://127.0.0.1:18789/mcp"],
        ["http://service.test/mcp"],
      ]);
      expect(onAdopted).not.toHaveBeenCalled();
    },
  );

  it("success stores the binding in adopter mode, keys appended, and hands it over", async () => {
    const onAdopted = vi.fn();
    vi.mocked(readPetState).mockResolvedValue(null); // a failed read is no failure
    expect(await connectLocalServer(binding, onAdopted)).toBe("");
    expect(subscribePet).toHaveBeenCalledWith("tok-123", 42);
    const saved = vi.mocked(saveBinding).mock.calls[0][0];
    expect(Object.keys(saved)).toEqual([
      "token",
      "active_pet_id",
      "active_pet",
      "mode",
      "local_url",
    ]);
    expect(saved).toMatchObject({ mode: "adopter", local_url: "http://127.0.0.1:18789/mcp" });
    expect(onAdopted).toHaveBeenCalledWith(saved, null);
  });
});

describe("AdopterFlow, without the view", () => {
  it("an answer that comes after the view went away changes nothing", async () => {
    const late = deferred<string[]>();
    tools = late.promise;
    const flow = new AdopterFlow();
    flow.start();
    flow.dispose();
    late.resolve(["claude"]);
    await flush();
    expect(flow.state.detecting).toBe(true);
    expect(flow.state.tools).toEqual([]);
  });

  it.each([
    [[], "detect"],
    [["ollama"], "install"],
  ])("tools %j: the %s phase", async (found, phase) => {
    tools = found;
    const flow = new AdopterFlow();
    flow.start();
    await flush();
    expect(flow.state.detecting).toBe(false);
    expect(adopterPhase(flow.state)).toBe(phase);
  });

  it("a second connect while one runs makes no second attempt; its error is kept", async () => {
    const answer = deferred<boolean>();
    vi.mocked(invoke).mockImplementation(async (cmd: string) => {
      if (cmd === "check_local_server") return answer.promise;
      throw new Error(`unexpected ${cmd}`);
    });
    const flow = new AdopterFlow();
    const onAdopted = vi.fn();
    const first = flow.connect(binding, onAdopted);
    await flow.connect(binding, onAdopted);
    expect(flow.state.connecting).toBe(true);
    answer.resolve(false);
    await first;
    expect(
      vi.mocked(invoke).mock.calls.filter(([cmd]) => cmd === "check_local_server"),
    ).toHaveLength(1);
    expect(flow.state).toMatchObject({ connecting: false, connectError: NOT_LISTENING_TEXT });
    expect(onAdopted).not.toHaveBeenCalled();
  });
});

describe("the view", () => {
  const render = (onAdopted = vi.fn(), onCancel = vi.fn()) =>
    (view = mount(<AdopterView binding={binding} onAdopted={onAdopted} onCancel={onCancel} />));

  it("detects once and lists the tools as chips in their order", async () => {
    tools = ["claude", "ollama", "other"];
    render();
    expect(view!.root.textContent).toContain("检测本地环境…");
    await flush();
    const chips = [...view!.root.querySelectorAll(".np-chip")].map((c) => c.textContent);
    expect(chips).toEqual(["✓ Claude CLI (Anthropic)", "✓ Ollama (本地模型)", "✓ other"]);
    expect(view!.root.querySelector(".np-code-text")!.textContent).toBe(
      serverCommand(binding, tools as string[], false),
    );
    expect(vi.mocked(invoke).mock.calls.filter(([c]) => c === "detect_local_llm")).toHaveLength(1);
  });

  it.each([
    ["found", () => true, "nubo-server start --pet-id 42"],
    ["not found", () => false, "npx @nubo/server start --pet-id 42"],
    ["probe failing", () => Promise.reject(new Error("unknown command")), "npx @nubo/server start"],
  ])(
    "nubo-server %s: the command shown and copied starts with the matching form",
    async (_name, answer, start) => {
      installed = answer();
      const writeText = vi.fn().mockResolvedValue(undefined);
      Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
      render();
      await flush();
      const shown = view!.root.querySelector(".np-code-text")!.textContent!;
      expect(shown.startsWith(start + " ")).toBe(true);
      expect(shown).toMatch(/ --token tok-123 --port 18789$/);
      await click(button(view!.root, "复制"));
      expect(writeText).toHaveBeenCalledWith(shown);
    },
  );

  it("stays on the detecting text until both probes have answered", async () => {
    const gate = deferred<boolean>();
    installed = gate.promise;
    render();
    await flush();
    expect(view!.root.textContent).toContain("检测本地环境…");
    gate.resolve(true);
    await flush();
    expect(view!.root.querySelector(".np-code-text")!.textContent).toMatch(/^nubo-server start /);
  });

  it("no tool found: the warning, and both links open in the browser", async () => {
    tools = [];
    render();
    await flush();
    expect(view!.root.textContent).toContain("未检测到本地 LLM");
    expect(view!.root.textContent).toContain(
      "领养模式需要本地安装 Claude CLI、Codex CLI 或 Ollama。安装任意一种后重新打开此页面。",
    );
    const links = [...view!.root.querySelectorAll("a")];
    expect(links.map((a) => [a.textContent, a.target, a.rel])).toEqual([
      ["Claude CLI 下载", "_blank", "noreferrer"],
      ["Ollama 下载", "_blank", "noreferrer"],
    ]);
    await click(links[1]);
    expect(openUrl).toHaveBeenCalledWith(links[1].getAttribute("href"));
  });

  it.each([
    ["a token", { ...binding, token: "tok\u001b[2J" }],
    ["a pet id", { ...binding, active_pet_id: "5\u001b]52;c;eA==\u0007" as unknown as number }],
  ])("%s with a control character: the warning instead of a command to copy", async (_n, b) => {
    view = mount(<AdopterView binding={b} onAdopted={vi.fn()} onCancel={vi.fn()} />);
    await flush();
    expect(view.root.textContent).toContain(UNSAFE_COMMAND_TEXT);
    expect(view.root.querySelector(".np-code-text")).toBeNull();
    expect(view.root.textContent).not.toContain("复制");
  });

  it("a failed detection stays on the detecting text", async () => {
    tools = Promise.reject(new Error("x"));
    render();
    await flush();
    expect(view!.root.textContent).toContain("检测本地环境…");
    expect(view!.root.querySelector(".np-chip")).toBeNull();
  });

  it("copies the full command; a clipboard failure is ignored", async () => {
    const writeText = vi.fn().mockRejectedValue(new Error("denied"));
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    render();
    await flush();
    await click(button(view!.root, "复制"));
    expect(writeText).toHaveBeenCalledWith(serverCommand(binding, ["claude"], false));
  });

  it("connect shows its error, disables itself while running, and 返回 works meanwhile", async () => {
    const gate = deferred<boolean>();
    vi.mocked(invoke).mockImplementation(async (cmd: string) =>
      cmd === "detect_local_llm" ? ["claude"] : cmd === "detect_nubo_server" ? false : gate.promise,
    );
    const onCancel = vi.fn();
    const onAdopted = vi.fn();
    render(onAdopted, onCancel);
    await flush();
    await click(button(view!.root, "检测并切换到领养模式"));
    const busy = button(view!.root, "连接中…");
    expect(busy.disabled).toBe(true);
    await click(busy);
    expect(vi.mocked(invoke).mock.calls.filter(([c]) => c === "check_local_server")).toHaveLength(
      1,
    );
    await click(button(view!.root, "返回"));
    expect(onCancel).toHaveBeenCalled();
    gate.resolve(false);
    await flush();
    expect(view!.root.querySelector(".np-badge-warn")!.textContent).toBe(
      "无法连接到 127.0.0.1:18789，请先在终端运行上方命令",
    );
    expect(button(view!.root, "检测并切换到领养模式").disabled).toBe(false);
  });
});

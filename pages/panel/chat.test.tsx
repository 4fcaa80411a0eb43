// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../pet-client", () => ({
  CHAT_HISTORY_LIMIT: 100,
  chatWithPet: vi.fn(),
  interactWithPet: vi.fn(),
  loadChatHistory: vi.fn(),
  saveChatHistory: vi.fn(),
}));

import { act } from "preact/test-utils";
import { chatWithPet, interactWithPet, loadChatHistory, saveChatHistory } from "../pet-client";
import type { Binding, ChatMessage, PetState } from "../pet-client";
import { ChatController, petName, petPicture, sendsOnKey } from "./chat";
import { ChatView } from "./ChatView";
import { advance, button, click, deferred, flush, mount } from "./test-helpers";

const binding: Binding = {
  token: "tok",
  active_pet_id: 7,
  active_pet: {
    id: 7,
    name: "Mochi",
    appearance: { emoji: "🐱", icon_url: "https://img.test/mochi.png" },
  },
};

function replyWith(...pieces: string[]) {
  vi.mocked(chatWithPet).mockImplementation(async function* () {
    yield* pieces;
  });
}

let view: ReturnType<typeof mount>;
const textarea = () => view.root.querySelector("textarea")!;
const bubbles = () =>
  [...view.root.querySelectorAll(".np-bubble")].map((b) => [
    b.classList.contains("np-bubble-user") ? "user" : "pet",
    b.textContent,
  ]);

async function type(text: string) {
  await act(async () => {
    textarea().value = text;
    textarea().dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function key(init: KeyboardEventInit) {
  const e = new KeyboardEvent("keydown", {
    key: "Enter",
    bubbles: true,
    cancelable: true,
    ...init,
  });
  await act(async () => void textarea().dispatchEvent(e));
  await flush();
  return e;
}

beforeEach(() => {
  vi.mocked(loadChatHistory).mockReset().mockReturnValue([]);
  vi.mocked(saveChatHistory).mockReset();
  vi.mocked(interactWithPet).mockReset().mockResolvedValue(undefined);
  vi.mocked(chatWithPet).mockReset();
  replyWith("Hel", "lo");
});

afterEach(() => {
  view?.unmount();
  vi.useRealTimers();
});

describe("sending", () => {
  it("trims the text, joins the pieces in one bubble and saves the history", async () => {
    view = mount(<ChatView binding={binding} petState={null} />);
    expect(view.root.textContent).toContain("和你的宠物打个招呼吧～");
    await type("  hi  ");
    await click(button(view.root, "发送"));
    expect(vi.mocked(chatWithPet).mock.calls[0]).toEqual(["tok", 7, expect.any(String), "hi"]);
    expect(bubbles()).toEqual([
      ["user", "hi"],
      ["pet", "Hello"],
    ]);
    expect(vi.mocked(saveChatHistory).mock.calls).toEqual([
      [
        7,
        [
          { role: "user", text: "hi" },
          { role: "pet", text: "Hello" },
        ],
      ],
    ]);
    expect(textarea().value).toBe("");
  });

  it("spaces only keep the button disabled and send nothing", async () => {
    view = mount(<ChatView binding={binding} petState={null} />);
    await type("   ");
    expect(button(view.root, "发送").disabled).toBe(true);
    await key({});
    expect(chatWithPet).not.toHaveBeenCalled();
  });

  it.each([
    [{}, true],
    [{ shiftKey: true }, false],
    [{ isComposing: true }, false],
  ])("Enter with %j sends: %s", async (init, sends) => {
    view = mount(<ChatView binding={binding} petState={null} />);
    await type("hi");
    const e = await key(init);
    expect(vi.mocked(chatWithPet).mock.calls.length).toBe(sends ? 1 : 0);
    expect(e.defaultPrevented).toBe(sends); // Shift+Enter keeps the line break
  });

  it("a failed call shows and keeps the failure text", async () => {
    vi.mocked(chatWithPet).mockImplementation(async function* () {
      throw new Error("MCP error -32603: down");
    });
    view = mount(<ChatView binding={binding} petState={null} />);
    await type("hi");
    await click(button(view.root, "发送"));
    expect(bubbles()).toEqual([
      ["user", "hi"],
      ["pet", "（宠物暂时无法回复）"],
    ]);
    expect(vi.mocked(saveChatHistory).mock.calls[0][1][1]).toEqual({
      role: "pet",
      text: "（宠物暂时无法回复）",
    });
  });

  it("while sending every empty pet bubble shows the cursor and input is disabled", async () => {
    vi.mocked(loadChatHistory).mockReturnValue([{ role: "pet", text: "" }]);
    const gate = deferred<void>();
    vi.mocked(chatWithPet).mockImplementation(async function* () {
      await gate.promise;
      yield "ok";
    });
    view = mount(<ChatView binding={binding} petState={null} />);
    await type("hi");
    await click(button(view.root, "发送"));
    expect(view.root.querySelectorAll(".np-cursor").length).toBe(2);
    expect(textarea().disabled).toBe(true);
    expect(button(view.root, "发送").disabled).toBe(true);
    await key({}); // a second send is blocked
    gate.resolve();
    await flush();
    expect(chatWithPet).toHaveBeenCalledTimes(1);
    expect(view.root.querySelectorAll(".np-cursor").length).toBe(0);
    expect(textarea().disabled).toBe(false);
  });

  it("with 100 stored messages one exchange saves the latest 100 of 102", async () => {
    const history: ChatMessage[] = Array.from({ length: 100 }, (_, i) => ({
      role: i % 2 ? "pet" : "user",
      text: `m${i}`,
    }));
    vi.mocked(loadChatHistory).mockReturnValue(history);
    view = mount(<ChatView binding={binding} petState={null} />);
    await type("new");
    await click(button(view.root, "发送"));
    const saved = vi.mocked(saveChatHistory).mock.calls[0][1];
    expect(saved).toHaveLength(100);
    expect(saved[0].text).toBe("m2");
    expect(saved.slice(-2)).toEqual([
      { role: "user", text: "new" },
      { role: "pet", text: "Hello" },
    ]);
  });

  it("keeps one conversation id per view and makes a new one per view", async () => {
    view = mount(<ChatView binding={binding} petState={null} />);
    for (const t of ["a", "b"]) {
      await type(t);
      await click(button(view.root, "发送"));
    }
    view.unmount();
    view = mount(<ChatView binding={binding} petState={null} />);
    await type("c");
    await click(button(view.root, "发送"));
    const ids = vi.mocked(chatWithPet).mock.calls.map((c) => c[2]);
    expect(ids[0]).toBe(ids[1]);
    expect(ids[2]).not.toBe(ids[0]);
  });

  it("pokes with the binding, also while sending", async () => {
    const gate = deferred<void>();
    vi.mocked(chatWithPet).mockImplementation(async function* () {
      await gate.promise;
    });
    view = mount(<ChatView binding={binding} petState={null} />);
    await type("hi");
    await click(button(view.root, "发送"));
    const poke = view.root.querySelector<HTMLButtonElement>('button[title="戳一下"]')!;
    await click(poke);
    expect(interactWithPet).toHaveBeenCalledWith("tok", 7, "poke");
    gate.resolve();
    await flush();
  });

  it("scrolls smoothly to the bottom 30 ms after a change", async () => {
    vi.useFakeTimers();
    const scrollTo = vi.fn();
    HTMLElement.prototype.scrollTo = scrollTo as never;
    view = mount(<ChatView binding={binding} petState={null} />);
    await advance(29);
    expect(scrollTo).not.toHaveBeenCalled();
    await advance(1);
    expect(scrollTo).toHaveBeenCalledWith({ top: expect.any(Number), behavior: "smooth" });
  });
});

describe("the controller, without the view", () => {
  it.each([
    ["Enter", {}, true],
    ["Shift+Enter", { shiftKey: true }, false],
    ["Enter while composing", { isComposing: true }, false],
    ["Enter that an input method took (key code 229)", { keyCode: 229 }, false],
    ["another key", { key: "a" }, false],
  ])("%s sends: %s", (_, init, sends) => {
    const e = { key: "Enter", shiftKey: false, isComposing: false, keyCode: 13, ...init };
    expect(sendsOnKey(e as KeyboardEvent)).toBe(sends);
  });

  it.each([
    ["typed text, trimmed", "tok", "  hi  ", "hi"],
    ["blank text", "tok", "   ", null],
    ["no token yet", "", "hi", null],
  ])("%s", async (_, token, input, sent) => {
    const c = ChatController.forPet(7);
    const stop = c.follow();
    c.setInput(input);
    expect(c.canSend(token)).toBe(sent !== null);
    c.send(token);
    await flush();
    stop();
    expect(vi.mocked(chatWithPet).mock.calls.map((call) => call[3])).toEqual(sent ? [sent] : []);
    expect(c.state.input).toBe(sent ? "" : input);
    if (sent) expect(c.state.messages.map((m) => m.text)).toEqual([sent, "Hello"]);
  });

  it("sends one message at a time, and follows the reply", async () => {
    const gate = deferred<void>();
    vi.mocked(chatWithPet).mockImplementation(async function* () {
      await gate.promise;
      yield "ok";
    });
    const c = ChatController.forPet(7);
    const stop = c.follow();
    c.setInput("one");
    c.send("tok");
    expect(c.state.sending).toBe(true);
    c.setInput("two");
    expect(c.blocked("tok")).toBe(true);
    c.send("tok");
    gate.resolve();
    await flush();
    stop();
    expect(chatWithPet).toHaveBeenCalledTimes(1);
    expect(c.state).toEqual({
      input: "two",
      sending: false,
      messages: [
        { role: "user", text: "one" },
        { role: "pet", text: "ok" },
      ],
    });
  });
});

describe("leaving while the reply is on its way", () => {
  const exchange = [
    { role: "user", text: "hi" },
    { role: "pet", text: "ok" },
  ];
  let gate: ReturnType<typeof deferred<void>>;
  beforeEach(() => {
    gate = deferred<void>();
    vi.mocked(chatWithPet).mockImplementation(async function* () {
      await gate.promise;
      yield "ok";
    });
  });

  async function sendAndLeave() {
    view = mount(<ChatView binding={binding} petState={null} />);
    await type("hi");
    await click(button(view.root, "发送"));
    view.unmount();
  }

  it("the exchange is saved when the reply lands, with no view open", async () => {
    await sendAndLeave();
    expect(saveChatHistory).not.toHaveBeenCalled();
    gate.resolve();
    await flush();
    expect(vi.mocked(saveChatHistory).mock.calls).toEqual([[7, exchange]]);
  });

  it("a view opened meanwhile shows the exchange, follows the reply and blocks a second send", async () => {
    await sendAndLeave();
    view = mount(<ChatView binding={binding} petState={null} />);
    expect(bubbles()).toEqual([
      ["user", "hi"],
      ["pet", "▋"],
    ]);
    expect(textarea().disabled).toBe(true);
    gate.resolve();
    await flush();
    expect(bubbles()).toEqual([
      ["user", "hi"],
      ["pet", "ok"],
    ]);
    expect(textarea().disabled).toBe(false);
    expect(vi.mocked(saveChatHistory).mock.calls).toEqual([[7, exchange]]);
    // The next exchange of this view keeps the first one.
    vi.mocked(chatWithPet).mockImplementation(async function* () {
      yield "again";
    });
    await type("more");
    await click(button(view.root, "发送"));
    expect(vi.mocked(saveChatHistory).mock.calls[1][1]).toEqual([
      ...exchange,
      { role: "user", text: "more" },
      { role: "pet", text: "again" },
    ]);
  });

  it("another pet's view does not see the exchange", async () => {
    await sendAndLeave();
    const other = { ...binding, active_pet_id: "7" };
    view = mount(<ChatView binding={other} petState={null} />);
    expect(bubbles()).toEqual([]);
    view.unmount();
    gate.resolve();
    await flush();
  });
});

describe("picture and name", () => {
  const b = (appearance?: Record<string, unknown>): Binding => ({
    ...binding,
    active_pet: { id: 7, name: "Bound", appearance },
  });
  const st = (appearance?: Record<string, unknown>, name?: string) =>
    ({ id: 7, name, appearance }) as PetState;
  it.each([
    [
      "state icon first",
      st({ icon_url: "s.png" }),
      b({ icon_url: "b.png" }),
      { kind: "image", src: "s.png" },
    ],
    [
      "state without icon: the binding's",
      st({}),
      b({ icon_url: "b.png" }),
      { kind: "image", src: "b.png" },
    ],
    [
      "no state: the binding's",
      null,
      b({ icon_url: "b.png", emoji: "🐱" }),
      { kind: "image", src: "b.png" },
    ],
    [
      "empty icon: the emoji",
      st({ icon_url: "", emoji: "🐶" }),
      b({ icon_url: "b.png" }),
      { kind: "emoji", text: "🐶" },
    ],
    [
      "no icon anywhere: the binding's emoji",
      st({}),
      b({ emoji: "🐱" }),
      { kind: "emoji", text: "🐱" },
    ],
    ["no emoji anywhere", st(), b(), { kind: "emoji", text: "🐾" }],
  ])("%s", (_n, state, bind, expected) => {
    expect(petPicture(state, bind)).toEqual(expected);
  });

  it("the state's name wins, the binding's otherwise; the header shows it", () => {
    expect(petName(st({}, "Live"), b())).toBe("Live");
    expect(petName(st({}), b())).toBe("Bound");
    view = mount(<ChatView binding={binding} petState={st({}, "Live")} />);
    expect(view.root.querySelector(".np-chat-name")!.textContent).toBe("Live");
    expect(view.root.querySelector<HTMLImageElement>(".np-chat-header img")!.alt).toBe("Live");
  });
});

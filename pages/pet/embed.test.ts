// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { jellyInputs } from "./fake-jellyfish";

vi.mock("./jellyfish", () => import("./fake-jellyfish"));
vi.mock("./bubble-sfx", () => ({ primeBubbleSfx: vi.fn(), playBubbleSfx: vi.fn() }));

import { playBubbleSfx, primeBubbleSfx } from "./bubble-sfx";
import { CHANNEL, startEmbedPage, type EmbedPage } from "./embed";
import { PET_MANIFEST } from "./manifest";
import { DEFAULT_RUNTIME_STATE } from "./runtime-state";

const STATE_KEYS = [
  "activity",
  "mood",
  "accentColor",
  "scale",
  "soundEnabled",
  "ambientParticles",
  "label",
];
let sent: Record<string, unknown>[];
let page: EmbedPage;

function start(query = "") {
  history.replaceState(null, "", `/embed/nubo/${query}`);
  document.body.innerHTML = "";
  sent = [];
  vi.spyOn(window, "postMessage").mockImplementation((message: unknown, origin?: unknown) => {
    expect(origin).toBe("*");
    sent.push(message as Record<string, unknown>);
  });
  page?.stop();
  page = startEmbedPage(window);
}

/** Delivers a message as a host would and returns what the page sent in reply. */
function deliver(data: unknown): Record<string, unknown>[] {
  const before = sent.length;
  window.dispatchEvent(new MessageEvent("message", { data }));
  return sent.slice(before);
}

const msg = (type: string, more: Record<string, unknown> = {}) => ({
  channel: CHANNEL,
  type,
  ...more,
});

beforeEach(() => {
  vi.mocked(primeBubbleSfx).mockClear();
  vi.mocked(playBubbleSfx).mockClear();
  start();
});

describe("start", () => {
  it("takes the query string and announces itself once with a fresh manifest copy", () => {
    start("?mood=happy&scale=0.6&label=%20hi%20&color=%23123456");
    expect(sent).toHaveLength(1);
    const [ready] = sent;
    expect(Object.keys(ready)).toEqual(["channel", "type", "manifest", "state"]);
    expect(ready).toMatchObject({ channel: CHANNEL, type: "pet:ready" });
    expect(ready.manifest).toEqual(PET_MANIFEST);
    expect(ready.manifest).not.toBe(PET_MANIFEST);
    expect(Object.keys(ready.state as object)).toEqual(STATE_KEYS);
    expect(ready.state).toMatchObject({
      mood: "happy",
      scale: 0.6,
      label: "hi",
      accentColor: "#123456",
    });
    expect([page.button.style.width, page.button.style.height]).toEqual(["90px", "110px"]);
    expect(page.button.getAttribute("aria-label")).toBe("与浮灵互动");
    expect(page.button.type).toBe("button");
    expect(document.querySelector(".pet-label")?.textContent).toBe("hi");
  });
});

describe("host messages", () => {
  it.each([
    ["identify", msg("pet:identify"), "pet:ready", { label: "x", activity: "walk" }],
    [
      "set-state keeps only what it names",
      msg("pet:set-state", { state: { mood: "happy" } }),
      "pet:state",
      { mood: "happy" },
    ],
    ["set-state without state is the defaults", msg("pet:set-state"), "pet:state", {}],
    [
      "patch-state keeps the rest",
      msg("pet:patch-state", { patch: { scale: 5 } }),
      "pet:state",
      { label: "x", activity: "walk", scale: 2.4 },
    ],
    [
      "patch-state repairs a bad field",
      msg("pet:patch-state", { patch: { activity: "run" } }),
      "pet:state",
      { label: "x" },
    ],
    ["reset", msg("pet:reset"), "pet:state", {}],
  ])("%s", (_name, message, replyType, expected) => {
    start("?label=x&activity=walk");
    const replies = deliver(message);
    expect(replies).toHaveLength(1);
    expect(replies[0].type).toBe(replyType);
    expect(replies[0].channel).toBe(CHANNEL);
    expect(replies[0].state).toEqual({ ...DEFAULT_RUNTIME_STATE, ...expected });
    expect(Object.keys(replies[0]).slice(0, 2)).toEqual(["channel", "type"]);
    expect(page.state).toEqual(replies[0].state);
  });

  it.each([
    ["another version", { channel: "nubo.pet-canvas/v2", type: "pet:reset" }],
    ["another letter case", { channel: "Nubo.pet-canvas/v1", type: "pet:reset" }],
    ["no channel", { type: "pet:reset" }],
    ["a type that is not text", { channel: CHANNEL, type: 1 }],
    ["an unlisted type", msg("pet:dance")],
    ["its own ready", msg("pet:ready", { state: {} })],
    ["its own state", msg("pet:state", { state: {} })],
    ["not a record", "pet:reset"],
    ["an array", [CHANNEL, "pet:reset"]],
    ["null", null],
  ])("ignores %s", (_name, data) => {
    start("?label=x");
    expect(deliver(data)).toEqual([]);
    expect(page.state.label).toBe("x");
  });

  it("applies a new scale to the sizes and the style variable at once", () => {
    deliver(
      msg("pet:patch-state", { patch: { scale: 5, accentColor: "#abc", ambientParticles: false } }),
    );
    expect([page.button.style.width, page.button.style.height]).toEqual(["360px", "442px"]);
    expect(page.button.style.getPropertyValue("--pet-scale")).toBe("2.4");
    expect(jellyInputs).toEqual({
      activity: "idle",
      mood: "neutral",
      accentColor: "#abc",
      ambientParticles: false,
    });
    deliver(msg("pet:patch-state", { patch: { scale: 1.25 } }));
    // 187.5 and 230: halves go up.
    expect([page.button.style.width, page.button.style.height]).toEqual(["188px", "230px"]);
  });

  it("reset removes the label and brings back the colour", () => {
    deliver(msg("pet:patch-state", { patch: { label: "hello", accentColor: "#000000" } }));
    expect(document.querySelector(".pet-label")).not.toBeNull();
    deliver(msg("pet:reset"));
    expect(document.querySelector(".pet-label")).toBeNull();
    expect(jellyInputs.accentColor).toBe("#a7f4cf");
  });
});

describe("sound and clicks", () => {
  it.each([
    [true, 1],
    [false, 0],
  ])("with sound %s play-sfx plays %i times and sends nothing", (sound, plays) => {
    deliver(msg("pet:patch-state", { patch: { soundEnabled: sound } }));
    expect(deliver(msg("pet:play-sfx"))).toEqual([]);
    expect(vi.mocked(primeBubbleSfx).mock.calls.length).toBe(plays);
    expect(vi.mocked(playBubbleSfx).mock.calls.length).toBe(plays);
  });

  it.each([true, false])("a click with sound %s sends pet:clicked", (sound) => {
    deliver(msg("pet:patch-state", { patch: { soundEnabled: sound } }));
    page.button.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 2 }));
    const before = sent.length;
    page.button.click();
    const replies = sent.slice(before);
    expect(replies).toEqual([{ channel: CHANNEL, type: "pet:clicked", state: page.state }]);
    expect(vi.mocked(primeBubbleSfx).mock.calls.length).toBe(sound ? 1 : 0);
    expect(vi.mocked(playBubbleSfx).mock.calls.length).toBe(sound ? 1 : 0);
  });
});

describe("framed", () => {
  it("posts to the parent window", () => {
    const parent = { postMessage: vi.fn() };
    const fake = Object.create(window, {
      parent: { value: parent },
      location: { value: { search: "?mood=sleepy" } },
      document: { value: document },
      addEventListener: { value: vi.fn() },
    }) as Window;
    startEmbedPage(fake);
    expect(parent.postMessage).toHaveBeenCalledWith(
      expect.objectContaining({ type: "pet:ready" }),
      "*",
    );
  });
});

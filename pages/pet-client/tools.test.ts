import { beforeEach, describe, expect, it, vi } from "vitest";
import { proxyRequest } from "../bridge/http";
import { SERVICE_ENDPOINT, setEndpoint } from "./session";
import { InProcessService, fakeProxy, ok, type ProxiedRequest } from "./testing/in-process-service";
import {
  adoptPet,
  chatWithPet,
  createQrLogin,
  interactWithPet,
  jsonToolResult,
  pollGoogleLogin,
  pollQrLogin,
  readPetState,
  replyPieces,
  selectPet,
  startGoogleLogin,
  subscribePet,
} from "./tools";

vi.mock("../bridge/http", () => ({ proxyRequest: vi.fn() }));
const proxy = vi.mocked(proxyRequest);

const text = (t: string) => ({ type: "text" as const, text: t });
const image = { type: "image", data: "AAAA", mimeType: "image/png" };

describe("the JSON-result rule", () => {
  it.each([
    [
      "the first text item's JSON",
      { content: [text('{"scene_id":"s1","x":[1]}')] },
      { scene_id: "s1", x: [1] },
    ],
    ["a text item after an image", { content: [image, text('{"a":1}')] }, { a: 1 }],
    [
      "an error result whose text is JSON",
      { isError: true, content: [text('{"status":"expired"}')] },
      { status: "expired" },
    ],
    ["a JSON value that is not an object", { content: [text("[1,2]")] }, [1, 2]],
  ])("returns %s", (_, result, value) => {
    expect(jsonToolResult(result)).toEqual(value);
  });

  it.each([
    ["no content", {}, "missing tool result content"],
    ["only an image", { content: [image] }, "missing tool result content"],
    [
      "an empty first text item, even with JSON after it",
      { content: [text(""), text('{"a":1}')] },
      "missing tool result content",
    ],
    [
      "a text key that is not text",
      { content: [{ type: "text", text: 5 }] },
      "missing tool result content",
    ],
  ])("fails on %s", (_, result, message) => {
    expect(() => jsonToolResult(result)).toThrow(message);
  });

  it("fails with the parser's message on text that is not JSON", () => {
    let parserMessage = "";
    try {
      JSON.parse("expired, sorry");
    } catch (e) {
      parserMessage = (e as Error).message;
    }
    expect(() => jsonToolResult({ isError: true, content: [text("expired, sorry")] })).toThrow(
      parserMessage,
    );
  });
});

describe("reply extraction", () => {
  const jsonList = JSON.stringify([text("a"), text("b")]);
  it.each([
    [
      "structuredContent as a list of text items",
      { structuredContent: [text("s1")], content: [text("c")] },
      ["s1"],
    ],
    [
      "structuredContent.messages before content",
      { structuredContent: { messages: [text("m1"), image, text("m2")] }, content: [text("c")] },
      ["m1", "m2"],
    ],
    ["a JSON list inside the only text item", { content: [text(jsonList)] }, ["a", "b"]],
    [
      "a JSON object with messages inside the only text item",
      { content: [text(JSON.stringify({ messages: [text("x")] }))] },
      ["x"],
    ],
    ["plain text", { content: [text("你好呀")] }, ["你好呀"]],
    [
      "a JSON object without messages, unchanged",
      { content: [text('{"reply":"hi"}')] },
      ['{"reply":"hi"}'],
    ],
    ["a JSON list without text items, unchanged", { content: [text("[1,2]")] }, ["[1,2]"]],
    [
      "two text items, neither parsed",
      { content: [text(jsonList), text("two")] },
      [jsonList, "two"],
    ],
    [
      "empty structuredContent.messages passing on to content",
      { structuredContent: { messages: [] }, content: [text("c")] },
      ["c"],
    ],
    ["an error result's texts", { isError: true, content: [text("oops")] }, ["oops"]],
    ["an image alone", { content: [image] }, []],
    ["nothing at all", {}, []],
  ])("takes %s", (_, result, pieces) => {
    expect(replyPieces(result)).toEqual(pieces);
  });
});

describe("operations against a pet server", () => {
  let service: InProcessService;
  let log: ProxiedRequest[];

  beforeEach(async () => {
    await setEndpoint(SERVICE_ENDPOINT);
    service = new InProcessService(SERVICE_ENDPOINT);
    log = [];
    proxy.mockReset();
    proxy.mockImplementation(fakeProxy([service], log));
  });

  const sentArguments = () =>
    log
      .map((r) => JSON.parse(r.body))
      .filter((m) => m.method === "tools/call")
      .map((m) => [m.params.name, m.params.arguments]);

  it("sends each tool its arguments in order, and reads pet tool results not at all", async () => {
    for (const name of ["pet_select", "pet_adopt", "pet_subscribe", "pet_interact"]) {
      service.tools[name] = () => ({ isError: true, content: [text("not json at all")] });
    }
    service.tools.auth_qr_create = () =>
      ok('{"qr_image_url":"http://x/q.png","scene_id":"s","expires_in":null,"more":{"k":1}}');
    service.tools.auth_qr_poll = () =>
      ok('{"status":"ok","token":"T","pets":[{"id":3,"name":"Momo","vip":true}]}');
    service.tools.auth_google_start = () => ok('{"auth_url":"https://a/b"}');
    service.tools.auth_google_poll = () => ok('{"status":"pending"}');

    expect(await createQrLogin()).toEqual({
      qr_image_url: "http://x/q.png",
      scene_id: "s",
      expires_in: null,
      more: { k: 1 },
    });
    expect(await pollQrLogin("s")).toEqual({
      status: "ok",
      token: "T",
      pets: [{ id: 3, name: "Momo", vip: true }],
    });
    expect(await startGoogleLogin("g-1")).toEqual({ auth_url: "https://a/b" });
    expect(await pollGoogleLogin("g-1")).toEqual({ status: "pending" });
    await selectPet("T", 3, "dev");
    await adoptPet("T", "p-9", "dev");
    await subscribePet("T", 3);
    await interactWithPet("T", 3, "poke");

    const sent = sentArguments();
    expect(sent).toEqual([
      ["auth_qr_create", {}],
      ["auth_qr_poll", { scene_id: "s" }],
      ["auth_google_start", { session_id: "g-1" }],
      ["auth_google_poll", { session_id: "g-1" }],
      ["pet_select", { token: "T", pet_id: 3, device_id: "dev" }],
      ["pet_adopt", { token: "T", pet_id: "p-9", device_id: "dev" }],
      ["pet_subscribe", { token: "T", pet_id: 3 }],
      ["pet_interact", { token: "T", pet_id: 3, type: "poke" }],
    ]);
    expect(sent.map(([, args]) => Object.keys(args))).toEqual([
      [],
      ["scene_id"],
      ["session_id"],
      ["session_id"],
      ["token", "pet_id", "device_id"],
      ["token", "pet_id", "device_id"],
      ["token", "pet_id"],
      ["token", "pet_id", "type"],
    ]);
    expect(log.some((r) => "authorization" in r.headers)).toBe(false);
  });

  it("fails a sign-in tool whose result holds no usable text", async () => {
    service.tools.auth_qr_poll = () => ({ content: [text(""), text('{"status":"ok"}')] });
    await expect(pollQrLogin("s")).rejects.toThrow("missing tool result content");
  });

  it("delivers the chat reply's pieces in order", async () => {
    service.tools.pet_chat = (args) => ({
      content: [text("ignored")],
      structuredContent: { messages: [text(`to ${String(args.message)}:`), text(" 咕噜")] },
    });
    const pieces: string[] = [];
    for await (const piece of chatWithPet("T", 3, "conv-1", "hi")) pieces.push(piece);
    expect(pieces).toEqual(["to hi:", " 咕噜"]);
    expect(sentArguments()).toEqual([
      ["pet_chat", { token: "T", pet_id: 3, session_id: "conv-1", message: "hi" }],
    ]);
  });

  it("fails the chat with its session failure", async () => {
    service.tools.pet_chat = () => {
      throw Object.assign(new Error("pet is asleep"), { code: -32603 });
    };
    const pieces = async () => {
      for await (const _ of chatWithPet("T", 3, "c", "hi"));
    };
    await expect(pieces()).rejects.toThrow("MCP error -32603: pet is asleep");
  });

  it.each([
    [
      "the state object with every key",
      '{"id":3,"activity":"swim","mood":"happy","message":null,"extra":{"a":1}}',
      { id: 3, activity: "swim", mood: "happy", message: null, extra: { a: 1 } },
    ],
    ["none for text that is not JSON", "session: not json", null],
    ["none for JSON that is not an object", "42", null],
    ["none for a resource without contents", null, null],
  ])("reads %s", async (_, stateText, expected) => {
    service.defaultState = stateText;
    await expect(readPetState()).resolves.toEqual(expected);
  });

  it("reads none, without failing, when the service cannot be reached", async () => {
    proxy.mockRejectedValue(new Error("connection refused"));
    await expect(readPetState()).resolves.toBeNull();
  });
});

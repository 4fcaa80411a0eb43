// The local pet service spoken to by the official MCP SDK client, as the pages speak to it.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { McpError } from "@modelcontextprotocol/sdk/types.js";
import {
  connect,
  jsonResult,
  pressLoginButton,
  removeDir,
  signInByQr,
  startService,
  texts,
  waitFor,
  type Connected,
  type PetRecord,
  type RunningServer,
} from "./helpers";

const STATE_URI = "pet://current/state";
const MOODS = ["neutral", "happy", "grumpy", "sleepy", "excited"];

let svc: RunningServer;
let a: Connected; // plays the panel
const opened: Connected[] = [];

async function open(): Promise<Connected> {
  const c = await connect(svc.mcpUrl);
  opened.push(c);
  return c;
}

async function readState(c: Connected): Promise<any> {
  const r = await c.client.readResource({ uri: STATE_URI });
  return JSON.parse(String((r.contents[0] as { text: string }).text));
}

const use = () => ({
  origin: svc.origin,
  call: (n: string, args: Record<string, unknown>) => a.call(n, args),
});

beforeAll(async () => {
  svc = await startService(["--poke-seconds", "1"]);
  a = await open();
});

afterAll(async () => {
  for (const c of opened) await c.close().catch(() => {});
  await svc?.stop();
  if (svc) removeDir(svc.dataDir);
});

describe("sign-in", () => {
  it("QR: waiting until the page is confirmed, then empty with adoptable pets; adoption makes the pet the account's", async () => {
    const qr = jsonResult(await a.call("auth_qr_create", {}));
    expect(qr.expires_in).toBe(120);
    expect(qr.qr_image_url).toBe(`${svc.origin}/qr/${qr.scene_id}.png`);
    const png = await fetch(qr.qr_image_url);
    expect(png.headers.get("content-type")).toBe("image/png");
    expect(
      Buffer.from(await png.arrayBuffer())
        .subarray(1, 4)
        .toString(),
    ).toBe("PNG");

    expect(jsonResult(await a.call("auth_qr_poll", { scene_id: qr.scene_id })).status).toBe(
      "waiting",
    );
    const page = await (await fetch(`${svc.origin}/login/confirm?scene=${qr.scene_id}`)).text();
    expect(page).toContain("新用户（还没有宠物）");
    const pressed = await pressLoginButton(
      `${svc.origin}/login/confirm?scene=${qr.scene_id}`,
      "new_empty",
    );
    expect(pressed.status).toBe(200);
    expect(pressed.html).toContain("登录成功");

    const answer = jsonResult(await a.call("auth_qr_poll", { scene_id: qr.scene_id }));
    expect(answer.status).toBe("empty");
    expect(answer.token).toMatch(/^[0-9a-f]{64}$/);
    const adoptable: PetRecord[] = answer.adoptable_pets;
    expect(adoptable.length).toBeGreaterThanOrEqual(3);
    expect(new Set(adoptable.map((p) => p.appearance.color)).size).toBe(adoptable.length);
    for (const p of adoptable) {
      expect(typeof p.id).toBe("number");
      expect(p.appearance.emoji).not.toBe("");
      expect(p.appearance.pet_type).not.toBe("");
    }
    // A second poll answers the same (polls overlap in the panel).
    expect(jsonResult(await a.call("auth_qr_poll", { scene_id: qr.scene_id })).token).toBe(
      answer.token,
    );

    const pet = adoptable[1];
    const adopted = await a.call("pet_adopt", {
      token: answer.token,
      pet_id: pet.id,
      device_id: "device-1",
    });
    expect(adopted.isError).toBeFalsy();
    expect(await (await fetch(`${svc.origin}/adopt`)).text()).not.toContain(`编号 ${pet.id}<`);

    // Another new account cannot adopt it any more, and is offered a fresh one of the same kind.
    const other = await signInByQr(use(), "new_empty");
    expect(other.adoptable_pets!.map((p) => p.id)).not.toContain(pet.id);
    expect(other.adoptable_pets!.map((p) => p.appearance.color)).toContain(pet.appearance.color);
    const taken = await a.call("pet_adopt", {
      token: other.token,
      pet_id: pet.id,
      device_id: "device-2",
    });
    expect(taken.isError).toBe(true);
    expect(texts(taken)[0]).toContain("已经被别人领养");

    // The adopter now signs in with pets.
    expect(answer.account.id).toEqual(expect.any(Number));
    const again = await signInByQr(use(), `account:${answer.account.id}`);
    expect(again.status).toBe("ok");
    expect(again.pets).toEqual([pet]);
    expect(again.token).not.toBe(answer.token);
  });

  it.each([
    ["new_one", 1],
    ["new_two", 2],
  ])("QR: a new account %s answers ok with %i pets of its own", async (choice, count) => {
    const r = await signInByQr(use(), choice);
    expect(r.status).toBe("ok");
    expect(r.pets).toHaveLength(count);
    const selected = await a.call("pet_select", {
      token: r.token,
      pet_id: r.pets[0].id,
      device_id: "device-1",
    });
    expect(selected.isError).toBeFalsy();
  });

  it("Google: the sign-in page named by auth_url completes the attempt", async () => {
    const sessionId = crypto.randomUUID();
    const start = jsonResult(await a.call("auth_google_start", { session_id: sessionId }));
    expect(start.auth_url).toBe(`${svc.origin}/login/google?session=${sessionId}`);
    expect(jsonResult(await a.call("auth_google_poll", { session_id: sessionId })).status).toBe(
      "waiting",
    );
    expect((await pressLoginButton(start.auth_url, "new_one")).status).toBe(200);
    const r = jsonResult(await a.call("auth_google_poll", { session_id: sessionId }));
    expect(r.status).toBe("ok");
    expect(r.pets).toHaveLength(1);
    // An attempt the service never saw is over.
    const unknown = jsonResult(
      await a.call("auth_google_poll", { session_id: crypto.randomUUID() }),
    );
    expect(unknown).toEqual({ status: "expired", message: "Google 登录已过期，请重试。" });
  });

  it("a confirmation form without the page's nonce or from a foreign origin signs nobody in", async () => {
    const qr = jsonResult(await a.call("auth_qr_create", {}));
    const post = (body: string, origin: string) =>
      fetch(`${svc.origin}/login/confirm`, {
        method: "POST",
        headers: { "Content-Type": "application/x-www-form-urlencoded", Origin: origin },
        body,
      });
    expect((await post(`scene=${qr.scene_id}&nonce=guess&choice=new_one`, svc.origin)).status).toBe(
      400,
    );
    expect((await post(`scene=${qr.scene_id}&nonce=&choice=new_one`, svc.origin)).status).toBe(400);
    expect(
      (await post(`scene=${qr.scene_id}&nonce=x&choice=new_one`, "https://evil.example")).status,
    ).toBe(403);
    expect(jsonResult(await a.call("auth_qr_poll", { scene_id: qr.scene_id })).status).toBe(
      "waiting",
    );
  });
});

describe("a pet that lives", () => {
  let token: string;
  let pet: PetRecord;
  let b: Connected; // plays the pet page: its own session on the same pet

  beforeAll(async () => {
    const r = await signInByQr(use(), "new_one");
    token = r.token;
    pet = r.pets[0];
    b = await open();
  });

  it("reading the state before any subscription is an error; after it, the subscribed pet's PetState", async () => {
    await expect(b.client.readResource({ uri: STATE_URI })).rejects.toMatchObject({ code: -32002 });
    expect((await a.call("pet_subscribe", { token, pet_id: pet.id })).isError).toBeFalsy();
    expect((await b.call("pet_subscribe", { token, pet_id: String(pet.id) })).isError).toBeFalsy();
    const state = await readState(a);
    expect(state).toMatchObject({
      id: pet.id,
      name: pet.name,
      appearance: pet.appearance,
      activity: "idle",
      message: null,
    });
    expect(MOODS).toContain(state.mood);
    expect(await readState(b)).toEqual(state);
    const listed = await a.client.listResources();
    expect(listed.resources.map((r) => r.uri)).toContain(STATE_URI);
  });

  it("chat: the reply comes in pieces, in order, and the state change is announced inside the call's stream", async () => {
    a.updates.length = 0;
    const r = await a.call("pet_chat", {
      token,
      pet_id: pet.id,
      session_id: "conv-1",
      message: "  你好  ",
    });
    expect(r.isError).toBeFalsy();
    const pieces = texts(r);
    expect(pieces.length).toBeGreaterThanOrEqual(2);
    expect(pieces.join("")).toContain(pet.name);
    expect((r.structuredContent as any).messages).toEqual(r.content);
    // "talk" while answering, "idle" after: announced before the result arrived.
    expect(a.updates.length).toBeGreaterThanOrEqual(1);
    expect(a.updates.every((u) => u.uri === STATE_URI && u.duringCall)).toBe(true);
    expect((await readState(a)).activity).toBe("idle");

    // The same conversation continues with what was said before.
    const next = await a.call("pet_chat", {
      token,
      pet_id: pet.id,
      session_id: "conv-1",
      message: "你好",
    });
    expect(texts(next)).not.toEqual(pieces);
  });

  it("poke: happy, then excited, with a message that clears; every subscribed session hears of it", async () => {
    a.updates.length = 0;
    b.updates.length = 0;
    const first = await a.call("pet_interact", { token, pet_id: pet.id, type: "poke" });
    expect(first.isError).toBeFalsy();
    expect(a.updates.some((u) => u.duringCall)).toBe(true);
    expect(await readState(a)).toMatchObject({ mood: "happy", message: "嘿嘿，好痒～" });
    await a.call("pet_interact", { token, pet_id: pet.id, type: "poke" });
    expect((await readState(a)).mood).toBe("excited");

    // The pet page's session gets the news in the stream of its next request.
    expect(b.updates).toHaveLength(0);
    await b.client.ping();
    expect(b.updates.map((u) => u.uri)).toContain(STATE_URI);

    // The poke wears off (after one second in this service) and that is announced too, in the
    // stream of one of the session's requests.
    b.updates.length = 0;
    const cleared = await waitFor(async () => {
      const s = await readState(b);
      return s.message === null ? s : undefined;
    }, "the poke message to clear");
    expect(cleared.mood).not.toBe("excited");
    await b.client.ping();
    expect(b.updates.map((u) => u.uri)).toContain(STATE_URI);

    const unknown = await a.call("pet_interact", { token, pet_id: pet.id, type: "tickle" });
    expect(unknown.isError).toBe(true);
  });

  it.each([
    ["a wrong token", () => ({ token: "0".repeat(64), pet_id: pet.id }), "token 无效"],
    ["an empty token", () => ({ token: "", pet_id: pet.id }), "token 无效"],
    ["a pet that does not exist", () => ({ token, pet_id: pet.id + 100000 }), "找不到这只宠物"],
    ["a pet id that is no number", () => ({ token, pet_id: "1; DROP TABLE pets" }), "pet_id 无效"],
  ])("refuses %s with a clear tool error", async (_what, args, text) => {
    for (const tool of ["pet_subscribe", "pet_interact", "pet_chat", "pet_select"]) {
      const r = await a.call(tool, {
        session_id: "s",
        message: "hi",
        type: "poke",
        device_id: "d",
        ...args(),
      });
      expect(r.isError, tool).toBe(true);
      expect(texts(r)[0], tool).toContain(text);
    }
  });

  it("refuses a pet that another account owns", async () => {
    const stranger = await signInByQr(use(), "new_one");
    const r = await a.call("pet_chat", {
      token: stranger.token,
      pet_id: pet.id,
      session_id: "s",
      message: "hi",
    });
    expect(r.isError).toBe(true);
    expect(texts(r)[0]).toContain("不属于当前账号");
    expect(
      (await a.call("pet_select", { token: stranger.token, pet_id: pet.id, device_id: "d" }))
        .isError,
    ).toBe(true);
  });

  it("a general-purpose client reading streams as they come gets the same answers", async () => {
    const c = await connect(svc.mcpUrl, "streaming", true);
    opened.push(c);
    await c.call("pet_subscribe", { token, pet_id: pet.id });
    const r = await c.call("pet_chat", {
      token,
      pet_id: pet.id,
      session_id: "conv-s",
      message: "你叫什么名字？",
    });
    expect(texts(r).join("")).toContain(pet.name);
    expect(c.updates.length).toBeGreaterThanOrEqual(1);
    expect(c.updates.every((u) => u.duringCall)).toBe(true);
    expect((await readState(c)).id).toBe(pet.id);
  });

  it("serves many sessions at once", async () => {
    const clients = await Promise.all(Array.from({ length: 16 }, () => connect(svc.mcpUrl)));
    opened.push(...clients);
    const states = await Promise.all(
      clients.map(async (c) => {
        await c.call("pet_subscribe", { token, pet_id: pet.id });
        return readState(c);
      }),
    );
    expect(new Set(states.map((s) => s.id))).toEqual(new Set([pet.id]));
  });
});

describe("protocol", () => {
  const init = {
    jsonrpc: "2.0",
    id: 1,
    method: "initialize",
    params: {
      protocolVersion: "2025-11-25",
      capabilities: {},
      clientInfo: { name: "raw", version: "1" },
    },
  };
  const headers = {
    "Content-Type": "application/json",
    Accept: "application/json, text/event-stream",
  };
  const post = (body: string, extra: Record<string, string> = {}) =>
    fetch(svc.mcpUrl, { method: "POST", headers: { ...headers, ...extra }, body });

  async function rawSession(version = "2025-11-25"): Promise<string> {
    const r = await post(
      JSON.stringify({ ...init, params: { ...init.params, protocolVersion: version } }),
    );
    expect(r.status).toBe(200);
    return r.headers.get("mcp-session-id")!;
  }

  // The JSON-RPC messages of an event-stream or JSON body.
  async function messages(r: Response): Promise<any[]> {
    const text = await r.text();
    if ((r.headers.get("content-type") ?? "").startsWith("text/event-stream"))
      return [...text.matchAll(/^data: (.*)$/gm)].map((m) => JSON.parse(m[1]));
    return [JSON.parse(text)];
  }

  it.each([
    ["2025-11-25", "2025-11-25"],
    ["2025-06-18", "2025-06-18"],
    ["2025-03-26", "2025-03-26"],
    ["2024-11-05", "2024-11-05"],
    ["2024-10-07", "2024-10-07"],
    ["1999-01-01", "2025-11-25"],
  ])("initialize with %s negotiates %s", async (asked, agreed) => {
    const r = await post(
      JSON.stringify({ ...init, params: { ...init.params, protocolVersion: asked } }),
    );
    expect(r.headers.get("mcp-session-id")).toMatch(/^[0-9a-f]{64}$/);
    const [m] = await messages(r);
    expect(m.result.protocolVersion).toBe(agreed);
    expect(m.result.capabilities.tools).toBeDefined();
  });

  it("lists every tool of the service", async () => {
    const { tools } = await a.client.listTools();
    expect(tools.map((t) => t.name).sort()).toEqual(
      [
        "auth_google_poll",
        "auth_google_start",
        "auth_qr_create",
        "auth_qr_poll",
        "pet_adopt",
        "pet_chat",
        "pet_interact",
        "pet_select",
        "pet_subscribe",
      ].sort(),
    );
  });

  it("an unknown tool is a protocol error -32602", async () => {
    const err = await a.client.callTool({ name: "pet_fly", arguments: {} }).catch((e) => e);
    expect(err).toBeInstanceOf(McpError);
    expect(err.code).toBe(-32602);
    expect(err.message).toContain("pet_fly");
  });

  it("missing arguments are a tool error naming the argument", async () => {
    const r = await a.call("auth_qr_poll", {});
    expect(r.isError).toBe(true);
    expect(texts(r)[0]).toContain("scene_id");
  });

  it("a notification alone is accepted with 202 and no body", async () => {
    const sid = await rawSession();
    const r = await post(JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }), {
      "mcp-session-id": sid,
    });
    expect(r.status).toBe(202);
    expect(await r.text()).toBe("");
  });

  it.each([
    [
      "malformed JSON",
      async () => post("{not json", { "mcp-session-id": await rawSession() }),
      400,
      -32700,
    ],
    [
      "an unknown session",
      async () =>
        post(JSON.stringify({ jsonrpc: "2.0", id: 2, method: "ping" }), {
          "mcp-session-id": "f".repeat(64),
        }),
      404,
      -32001,
    ],
    [
      "no session id",
      async () => post(JSON.stringify({ jsonrpc: "2.0", id: 2, method: "ping" })),
      400,
      -32000,
    ],
    [
      "an unsupported protocol version",
      async () =>
        post(JSON.stringify({ jsonrpc: "2.0", id: 2, method: "ping" }), {
          "mcp-session-id": await rawSession(),
          "mcp-protocol-version": "2023-01-01",
        }),
      400,
      -32600,
    ],
    [
      "a batch under 2025-11-25",
      async () =>
        post(JSON.stringify([{ jsonrpc: "2.0", id: 2, method: "ping" }]), {
          "mcp-session-id": await rawSession(),
        }),
      400,
      -32600,
    ],
    [
      "no jsonrpc member",
      async () =>
        post(JSON.stringify({ id: 2, method: "ping" }), { "mcp-session-id": await rawSession() }),
      400,
      -32600,
    ],
    [
      "a foreign Origin",
      async () => post(JSON.stringify(init), { Origin: "https://evil.example" }),
      403,
      null,
    ],
    [
      "an Accept without event streams",
      async () => post(JSON.stringify(init), { Accept: "application/json" }),
      406,
      null,
    ],
    [
      "an oversize body",
      async () => post(JSON.stringify({ ...init, pad: "x".repeat(1 << 20) })),
      413,
      -32600,
    ],
  ])("%s is refused", async (_what, send, status, code) => {
    const r = await send();
    expect(r.status).toBe(status);
    if (code !== null) expect((await r.json()).error.code).toBe(code);
  });

  it("an unknown method is -32601 and a ping answers in an event stream", async () => {
    const sid = await rawSession();
    const unknown = await post(JSON.stringify({ jsonrpc: "2.0", id: 7, method: "pets/fly" }), {
      "mcp-session-id": sid,
    });
    expect((await messages(unknown))[0]).toMatchObject({ id: 7, error: { code: -32601 } });
    const ping = await post(JSON.stringify({ jsonrpc: "2.0", id: "p", method: "ping" }), {
      "mcp-session-id": sid,
    });
    expect(ping.headers.get("content-type")).toMatch(/^text\/event-stream/);
    expect(await messages(ping)).toEqual([{ jsonrpc: "2.0", id: "p", result: {} }]);
  });

  it("a batch under 2025-03-26 is answered message by message", async () => {
    const sid = await rawSession("2025-03-26");
    const r = await post(
      JSON.stringify([
        { jsonrpc: "2.0", id: 1, method: "ping" },
        { jsonrpc: "2.0", method: "notifications/initialized" },
        { jsonrpc: "2.0", id: 2, method: "tools/list" },
      ]),
      { "mcp-session-id": sid },
    );
    const ms = await messages(r);
    expect(ms.map((m) => m.id)).toEqual([1, 2]);
  });

  it("a foreign Host is refused on every route; GET /mcp is 405; DELETE ends the session", async () => {
    const { request } = await import("node:http");
    const status = await new Promise<number>((resolve, reject) => {
      const req = request(
        {
          host: "127.0.0.1",
          port: svc.port,
          path: "/embed/nubo/",
          headers: { Host: "evil.example:80" },
        },
        (res) => {
          res.resume();
          resolve(res.statusCode!);
        },
      );
      req.on("error", reject);
      req.end();
    });
    expect(status).toBe(403);
    expect((await fetch(svc.mcpUrl, { headers: { Accept: "text/event-stream" } })).status).toBe(
      405,
    );
    const sid = await rawSession();
    expect(
      (await fetch(svc.mcpUrl, { method: "DELETE", headers: { "mcp-session-id": sid } })).status,
    ).toBe(204);
    expect(
      (
        await post(JSON.stringify({ jsonrpc: "2.0", id: 2, method: "ping" }), {
          "mcp-session-id": sid,
        })
      ).status,
    ).toBe(404);
  });

  it("notifications raised during a call come before its result in the stream", async () => {
    const r = await signInByQr(use(), "new_one");
    const sid = await rawSession();
    const call = (id: number, name: string, args: object) =>
      post(
        JSON.stringify({
          jsonrpc: "2.0",
          id,
          method: "tools/call",
          params: { name, arguments: args },
        }),
        { "mcp-session-id": sid },
      );
    await call(1, "pet_subscribe", { token: r.token, pet_id: r.pets[0].id });
    const ms = await messages(
      await call(2, "pet_interact", { token: r.token, pet_id: r.pets[0].id, type: "poke" }),
    );
    expect(ms.map((m) => m.method ?? `result ${m.id}`)).toEqual([
      "notifications/resources/updated",
      "result 2",
    ]);
    expect(ms[0].params).toEqual({ uri: STATE_URI });
  });
});

describe("pages and files over HTTP", () => {
  it.each([
    ["/embed/nubo/", "text/html"],
    ["/pet-packages/nubo/manifest.json", "application/json"],
    ["/pet-packages/nubo/runtime-schema.json", "application/json"],
    ["/adopt", "text/html"],
    ["/", "text/html"],
  ])("%s is served as %s", async (path, type) => {
    const r = await fetch(svc.origin + path);
    expect(r.status).toBe(200);
    expect(r.headers.get("content-type")).toContain(type);
  });

  it("the embeddable page's scripts and styles are served", async () => {
    const html = await (await fetch(`${svc.origin}/embed/nubo/`)).text();
    const assets = [...html.matchAll(/(?:src|href)="(\/assets\/[^"]+)"/g)].map((m) => m[1]);
    expect(assets.length).toBeGreaterThan(0);
    for (const path of assets) expect((await fetch(svc.origin + path)).status, path).toBe(200);
  });

  it("an unknown path is 404", async () => {
    expect((await fetch(`${svc.origin}/nothing-here`)).status).toBe(404);
  });
});

// One pet protocol, two servers: the same table of pet tool cases, run against the local pet
// service and against a companion server started for the same pet, both spoken to by the official
// MCP SDK client. Any rule that differs between the two (a limit, a required argument, the poke,
// the talking guard, how long a poke lasts) fails here on one side.
import { chmodSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  companionArgs,
  connect,
  jsonResult,
  removeDir,
  signInByQr,
  startServer,
  startService,
  tempDir,
  texts,
  waitFor,
  type Connected,
  type RunningServer,
} from "../interop/helpers.js";

const STATE = "pet://current/state";
const POKE_SECONDS = 1;

let service: RunningServer;
let companion: RunningServer;
let token: string;
let pet: { id: number; name: string };
const dirs: string[] = [];
const servers: Record<string, Connected> = {};

async function readState(c: Connected): Promise<Record<string, unknown>> {
  const r = await c.client.readResource({ uri: STATE });
  return JSON.parse((r.contents[0] as { text: string }).text);
}

beforeAll(async () => {
  service = await startService(["--poke-seconds", String(POKE_SECONDS)]);
  dirs.push(service.dataDir);
  const svc = await connect(service.mcpUrl);
  const signedIn = await signInByQr({ origin: service.origin, call: svc.call }, "new_one");
  token = signedIn.token;
  pet = signedIn.pets[0];
  servers.service = svc;

  const bin = tempDir("nubo-fake-llm-");
  dirs.push(bin);
  writeFileSync(join(bin, "claude"), "#!/bin/sh\nsleep 0.3\nprintf '%s\\n' '本地的回答'\n");
  chmodSync(join(bin, "claude"), 0o755);
  const data = tempDir("nubo-companion-");
  dirs.push(data);
  companion = await startServer(
    companionArgs({ petId: pet.id, token, service: service.mcpUrl }, data, [
      "--poke-seconds",
      String(POKE_SECONDS),
    ]),
    data,
    20_000,
    { PATH: `${bin}:/usr/bin:/bin` },
  );
  servers.companion = await connect(companion.mcpUrl);
  for (const c of Object.values(servers))
    expect((await c.call("pet_subscribe", { token, pet_id: pet.id })).isError ?? false).toBe(false);
});

afterAll(async () => {
  for (const c of Object.values(servers)) await c.close();
  await companion?.stop();
  await service?.stop();
  for (const d of dirs) removeDir(d);
});

const backends = ["service", "companion"] as const;

// [case, tool, arguments beyond token and pet_id, the error text expected, or null for success]
const cases: [string, string, Record<string, unknown>, string | null][] = [
  ["subscribe", "pet_subscribe", {}, null],
  ["a chat", "pet_chat", { session_id: "c1", message: "  你好  " }, null],
  ["a chat without session_id", "pet_chat", { message: "hi" }, "session_id"],
  [
    "a session_id too long",
    "pet_chat",
    { session_id: "s".repeat(201), message: "hi" },
    "session_id 太长了。",
  ],
  ["an empty message", "pet_chat", { session_id: "c1", message: " \n\t " }, "消息是空的。"],
  ["a message that is no text", "pet_chat", { session_id: "c1", message: 42 }, "message"],
  ["2000 Chinese characters", "pet_chat", { session_id: "c1", message: "字".repeat(2000) }, null],
  [
    "2001 characters, counted as characters not bytes",
    "pet_chat",
    { session_id: "c1", message: "a".repeat(2001) },
    "消息太长了（最多 2000 个字）。",
  ],
  [
    "an unknown interaction",
    "pet_interact",
    { type: "tickle" },
    "不认识的互动方式：tickle（支持 poke）。",
  ],
  ["an interaction without type", "pet_interact", {}, "type"],
];

describe.each(backends)("the pet tools at the %s", (backend) => {
  const c = () => servers[backend];

  it.each(cases)("%s", async (_name, tool, extra, error) => {
    const r = await c().call(tool, { token, pet_id: pet.id, ...extra });
    if (error === null) {
      expect(r.isError ?? false, texts(r).join("")).toBe(false);
    } else {
      expect(r.isError).toBe(true);
      expect(texts(r).join("")).toContain(error);
    }
  });

  it("subscribing answers the pet's id; the state is the pet's", async () => {
    const r = await c().call("pet_subscribe", { token, pet_id: String(pet.id) });
    expect(jsonResult(r)).toEqual({ ok: true, pet_id: pet.id });
    expect(await readState(c())).toMatchObject({ id: pet.id, name: pet.name, activity: "idle" });
  });

  it("the pet talks while a chat is answered, and is idle after it", async () => {
    const before = c().updates.length;
    const r = await c().call("pet_chat", {
      token,
      pet_id: pet.id,
      session_id: "c2",
      message: "hi",
    });
    expect(texts(r).length).toBeGreaterThan(0);
    expect(texts(r).every((t) => t !== "")).toBe(true);
    expect((r.structuredContent as { messages: unknown[] }).messages).toEqual(r.content);
    const during = c()
      .updates.slice(before)
      .filter((u) => u.uri === STATE && u.duringCall);
    expect(during.length).toBeGreaterThan(0);
    expect((await readState(c())).activity).toBe("idle");
  });

  it("pokes alternate between two moods and wear off after the poke length", async () => {
    const calm = await waitFor(async () => {
      const s = await readState(c());
      return s.message === null ? s : undefined;
    }, "an earlier poke to wear off");
    const first = jsonResult(
      await c().call("pet_interact", { token, pet_id: pet.id, type: "poke" }),
    );
    expect(first).toEqual({ ok: true, mood: "happy", message: "嘿嘿，好痒～" });
    expect(await readState(c())).toMatchObject({ mood: "happy", message: "嘿嘿，好痒～" });
    const second = jsonResult(
      await c().call("pet_interact", { token, pet_id: pet.id, type: "poke" }),
    );
    expect(second).toEqual({ ok: true, mood: "excited", message: "哇！再戳一下试试！" });
    const poked = Date.now();
    const after = await waitFor(async () => {
      const s = await readState(c());
      return s.message === null ? s : undefined;
    }, "the poke to wear off");
    expect(Date.now() - poked).toBeLessThan(POKE_SECONDS * 1000 + 3000);
    expect(after.mood).toBe(calm.mood); // back to the mood of the hour
  });

  it("reading the state before subscribing is a JSON-RPC error", async () => {
    const fresh = await connect(c() === servers.service ? service.mcpUrl : companion.mcpUrl);
    await expect(fresh.client.readResource({ uri: STATE })).rejects.toThrow(/pet_subscribe/);
    await fresh.close();
  });
});

it("both servers report the same mood for the same pet", async () => {
  const [a, b] = await Promise.all(backends.map((k) => readState(servers[k])));
  expect(b.mood).toBe(a.mood);
});

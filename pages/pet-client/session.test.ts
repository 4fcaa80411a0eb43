import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { proxyRequest } from "../bridge/http";
import {
  SERVICE_ENDPOINT,
  ServiceUnreachableError,
  closeSession,
  serviceFetch,
  setEndpoint,
  setPetStateListener,
  withSession,
  type ServiceSession,
} from "./session";
import {
  InProcessService,
  fakeProxy,
  ok,
  until,
  type ProxiedRequest,
} from "./testing/in-process-service";
import { readPetState, subscribePet } from "./tools";
import type { PetState } from "./types";

vi.mock("../bridge/http", () => ({ proxyRequest: vi.fn() }));
const proxy = vi.mocked(proxyRequest);

const COMPANION = "http://127.0.0.1:18789/mcp";
let service: InProcessService;
let companion: InProcessService;
let log: ProxiedRequest[];

beforeEach(async () => {
  await setEndpoint(SERVICE_ENDPOINT);
  setPetStateListener(null);
  service = new InProcessService(SERVICE_ENDPOINT);
  companion = new InProcessService(COMPANION);
  log = [];
  proxy.mockReset();
  proxy.mockImplementation(fakeProxy([service, companion], log));
});

afterEach(async () => {
  await closeSession();
});

const echo =
  (name = "echo", args: Record<string, unknown> = {}) =>
  (s: ServiceSession) =>
    s.callTool(name, args).then((r) => (r.content as { text: string }[])[0].text);

describe("serviceFetch", () => {
  it.each([["GET"], ["get"], [undefined]])(
    "answers method %s itself with 405 and sends nothing",
    async (method) => {
      const res = await serviceFetch(SERVICE_ENDPOINT, method ? { method } : {});
      expect(res.status).toBe(405);
      expect(await res.text()).toBe("");
      expect([...res.headers]).toEqual([]);
      expect(proxy).not.toHaveBeenCalled();
    },
  );

  it("hands method, URL, header pairs and body bytes to the proxy and carries status, headers and UTF-8 text back", async () => {
    proxy.mockResolvedValueOnce({
      status: 201,
      statusText: "Created Here",
      url: SERVICE_ENDPOINT,
      headers: [
        ["content-type", "application/json"],
        ["x-pet", "海月"],
      ].map(([n, v]) => [n, encodeURI(v)] as [string, string]),
      body: new TextEncoder().encode('{"name":"海月水母"}'),
    });
    const res = await serviceFetch(new URL(SERVICE_ENDPOINT), {
      method: "POST",
      headers: {
        "Content-Type": "application/json",
        Accept: "application/json, text/event-stream",
      },
      body: '{"x":"宠物"}',
    });
    const sent = proxy.mock.calls[0][0];
    expect(sent.method).toBe("POST");
    expect(sent.url).toBe(SERVICE_ENDPOINT);
    expect(sent.headers).toEqual([
      ["accept", "application/json, text/event-stream"],
      ["content-type", "application/json"],
    ]);
    expect(new TextDecoder().decode(sent.body)).toBe('{"x":"宠物"}');
    expect(res.status).toBe(201);
    expect(res.statusText).toBe("");
    expect(res.headers.get("content-type")).toBe("application/json");
    expect(await res.text()).toBe('{"name":"海月水母"}');
  });

  it.each([[204], [304]])("builds a %i answer without a body", async (status) => {
    proxy.mockResolvedValueOnce({
      status,
      statusText: "",
      url: SERVICE_ENDPOINT,
      headers: [],
      body: new Uint8Array(),
    });
    const res = await serviceFetch(SERVICE_ENDPOINT, { method: "POST", body: "" });
    expect(res.status).toBe(status);
    expect(res.body).toBeNull();
    expect(proxy.mock.calls[0][0].body).toBeUndefined();
  });
});

describe("the session", () => {
  it("opens once with the program's identity, then sends the session id and revision, and never a GET", async () => {
    service.tools.echo = () => ok("hi");
    expect(await withSession(echo())).toBe("hi");
    expect(await withSession(echo())).toBe("hi");

    expect(service.initializeCount).toBe(1);
    expect(log.every((r) => r.method === "POST")).toBe(true);
    const init = JSON.parse(log[0].body);
    expect(init).toMatchObject({
      method: "initialize",
      id: 0,
      params: {
        protocolVersion: "2025-11-25",
        capabilities: {},
        clientInfo: { name: "nubo-desktop", version: "0.1.0" },
      },
    });
    expect(log[0].headers["content-type"]).toBe("application/json");
    expect(log[0].headers.accept).toBe("application/json, text/event-stream");
    const later = log.slice(1);
    expect(later.map((r) => JSON.parse(r.body).method)).toEqual([
      "notifications/initialized",
      "tools/call",
      "tools/call",
    ]);
    for (const r of later) {
      expect(r.headers["mcp-session-id"]).toMatch(/^[0-9a-f-]{36}$/);
      expect(r.headers["mcp-protocol-version"]).toBe("2025-11-25");
    }
  });

  it("sends no mcp-session-id when the server never gives one", async () => {
    service.stateful = false;
    service.tools.echo = () => ok("stateless");
    expect(await withSession(echo())).toBe("stateless");
    expect(await withSession(echo())).toBe("stateless");
    expect(log.length).toBeGreaterThanOrEqual(4);
    expect(log.some((r) => "mcp-session-id" in r.headers)).toBe(false);
    expect(log.every((r) => r.method === "POST")).toBe(true);
  });

  // A JSON-RPC error as a server sends it: the code and the bare message.
  const rpcError = (code: number, message: string) => Object.assign(new Error(message), { code });
  const failOn =
    (sessions: number[], error: () => unknown) => (_: unknown, ctx: { session: number }) => {
      if (sessions.includes(ctx.session)) throw error();
      return ok(`session ${ctx.session}`);
    };
  // Each row: how many runs of the call happen, what the server does to the calls, the outcome.
  it.each<[string, number, () => void, string | RegExp]>([
    [
      "a JSON-RPC -32000 error",
      2,
      () => void (service.tools.echo = failOn([1], () => rpcError(-32000, "lost"))),
      "session 2",
    ],
    [
      "a -32000 error on both runs",
      2,
      () => void (service.tools.echo = failOn([1, 2], () => rpcError(-32000, "lost"))),
      /^MCP error -32000: lost$/,
    ],
    [
      "a text naming the session",
      2,
      () => void (service.tools.echo = failOn([1, 2], () => rpcError(-32602, "unknown session"))),
      /unknown session/,
    ],
    [
      "an HTTP 404 from a server that forgot its sessions",
      2,
      () => {
        service.tools.echo = (_, ctx) => ok(`session ${ctx.session}`);
        service.tools.forget = () => (service.dropSessions(), ok());
      },
      "session 2",
    ],
    [
      "a resource-not-found from a live session that names it (no pet subscribed yet)",
      1,
      () =>
        void (service.tools.echo = failOn([1, 2], () =>
          rpcError(-32002, "Resource not found: this session has no pet yet"),
        )),
      /this session has no pet yet/,
    ],
    [
      "a -32001 time-out",
      1,
      () => void (service.tools.echo = failOn([1, 2], () => rpcError(-32001, "Request timed out"))),
      /^MCP error -32001: Request timed out$/,
    ],
    [
      "any other error",
      1,
      () => void (service.tools.echo = failOn([1, 2], () => rpcError(-32603, "pet is asleep"))),
      /pet is asleep/,
    ],
  ])("after %s the call runs %i time(s)", async (_, runs, setup, outcome) => {
    setup();
    if (service.tools.forget) await withSession(echo("forget"));
    let count = 0;
    const run = withSession((s) => (count++, echo()(s)));
    if (typeof outcome === "string") await expect(run).resolves.toBe(outcome);
    else await expect(run).rejects.toThrow(outcome);
    expect(count).toBe(runs);
    expect(service.initializeCount).toBe(runs);
  });

  it.each([
    ["a thrown text naming the session", "Session gone", 2],
    ["a thrown text without it", "pet gone", 1],
  ])("decides on %s by its text form", async (_, thrown, runs) => {
    let count = 0;
    await expect(
      withSession(async () => {
        count++;
        throw thrown;
      }),
    ).rejects.toBe(thrown);
    expect(count).toBe(runs);
  });

  it("fails a pending call with Connection closed when the endpoint switches, and retries it at the new endpoint", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    service.tools.slow = async () => (await gate, ok("old"));
    companion.tools.slow = () => ok("new");
    const failures: string[] = [];
    const run = withSession(async (s) => {
      try {
        return await echo("slow")(s);
      } catch (e) {
        failures.push((e as Error).message);
        throw e;
      }
    });
    await until(() => service.calls.length === 1);
    await setEndpoint(COMPANION);
    await expect(run).resolves.toBe("new");
    expect(failures).toEqual(["MCP error -32000: Connection closed"]);
    expect(companion.initializeCount).toBe(1);
    release();
  });

  it.each([
    [
      "an unsupported server revision",
      () => void (service.protocolVersion = "1999-01-01"),
      "Server's protocol version is not supported: 1999-01-01",
    ],
    [
      "an unreachable service",
      () => proxy.mockRejectedValueOnce(new Error("connection refused")),
      "connection refused",
    ],
  ])(
    "caches nothing when opening fails on %s, and the next call opens again",
    async (_, breakIt, message) => {
      service.tools.echo = () => ok("up");
      breakIt();
      await expect(withSession(echo())).rejects.toThrow(message);
      service.protocolVersion = undefined;
      expect(await withSession(echo())).toBe("up");
      expect(await withSession(echo())).toBe("up");
      expect(service.calls.length).toBe(2);
      expect(new Set(service.calls.map((c) => c.session)).size).toBe(1);
    },
  );

  it("tells a server that gave no answer at all from one that answered with an error", async () => {
    proxy.mockRejectedValueOnce(new Error("request to x failed: Couldn't connect to server"));
    const unreachable = await withSession(echo()).catch((e: unknown) => e);
    expect(unreachable).toBeInstanceOf(ServiceUnreachableError);
    expect((unreachable as Error).message).toBe("request to x failed: Couldn't connect to server");
    service.tools.echo = () => {
      throw new Error("pet is asleep");
    };
    const answered = await withSession(echo()).catch((e: unknown) => e);
    expect(answered).not.toBeInstanceOf(ServiceUnreachableError);
  });

  it("shares one opening between simultaneous first calls", async () => {
    service.tools.echo = (_, ctx) => ok(`session ${ctx.session}`);
    const results = await Promise.all([
      withSession(echo()),
      withSession(echo()),
      withSession(echo()),
    ]);
    expect(results).toEqual(["session 1", "session 1", "session 1"]);
    expect(service.initializeCount).toBe(1);
  });

  it("never keeps a session that was still opening at the old endpoint when the endpoint switched", async () => {
    let release!: () => void;
    service.hold = new Promise<void>((r) => (release = r));
    service.tools.echo = () => ok("old");
    companion.tools.echo = () => ok("new");
    const run = withSession(echo());
    await until(() => log.length === 1);
    await setEndpoint(COMPANION);
    release();
    await expect(run).resolves.toBe("new");
    expect(await withSession(echo())).toBe("new");
    expect(service.calls).toEqual([]);
    expect(companion.initializeCount).toBe(1);
  });

  it("closeSession makes the next call open a fresh session at the same endpoint", async () => {
    service.tools.echo = (_, ctx) => ok(`session ${ctx.session}`);
    expect(await withSession(echo())).toBe("session 1");
    await closeSession();
    await closeSession();
    expect(await withSession(echo())).toBe("session 2");
    expect(log.some((r) => r.method === "DELETE")).toBe(false);
  });
});

describe("state changes pushed by the server", () => {
  it("reads the state again and hands it to the listener, only for pet://current/state", async () => {
    service.tools.pet_subscribe = async (args, ctx) => {
      ctx.setState(JSON.stringify({ id: args.pet_id, name: "Momo", mood: "happy", extra: [1] }));
      await ctx.notify({
        method: "notifications/resources/updated",
        params: { uri: "pet://other" },
      });
      await ctx.notify({
        method: "notifications/resources/updated",
        params: { uri: "pet://current/state" },
      });
      return ok();
    };
    const received: PetState[] = [];
    setPetStateListener((s) => received.push(s));
    await subscribePet("t", 7);
    await until(() => received.length === 1);
    expect(received[0]).toEqual({ id: 7, name: "Momo", mood: "happy", extra: [1] });
    // One read for the one notification on the state.
    await withSession(echo("pet_subscribe", { pet_id: 7 }));
    await until(() => received.length === 2);
    expect(log.filter((r) => r.body.includes('"resources/read"')).length).toBe(2);
  });

  it("does not read when no listener is registered", async () => {
    service.tools.pet_subscribe = async (_, ctx) => {
      await ctx.notify({
        method: "notifications/resources/updated",
        params: { uri: "pet://current/state" },
      });
      return ok();
    };
    await subscribePet("t", 1);
    expect(await readPetState()).toBeNull();
    expect(log.filter((r) => r.body.includes('"resources/read"')).length).toBe(1);
  });
});

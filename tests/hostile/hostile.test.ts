// Hostile local clients against both servers: whatever a process on this computer sends, the
// server neither dies, nor freezes for its other clients, nor grows without bound, and it still
// stops at once on SIGTERM. Each server runs with a fake language-model tool that never answers.
import { chmodSync, existsSync, readFileSync, writeFileSync } from "node:fs";
import { connect as netConnect, type Socket } from "node:net";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  companionArgs,
  connect,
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
const MCP_HEAD =
  "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
  "Accept: application/json, text/event-stream\r\n";
// The service's sign-in form (the confirmation page posts it).
const SIGN_IN_HEAD =
  "POST /login/confirm HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
  "Content-Type: application/x-www-form-urlencoded\r\n";
const FOREIGN = "Origin: http://evil.example\r\n";

interface Target {
  name: "service" | "companion";
  server: RunningServer;
  binDir: string;
  pet: { id: number; name: string };
  token: string;
}

const targets: Record<string, Target> = {};
const dirs: string[] = [];

// A language-model tool that records each start and then never answers (until it is ended).
function hangingTool(): string {
  const binDir = tempDir("nubo-hostile-llm-");
  dirs.push(binDir);
  const path = join(binDir, "claude");
  writeFileSync(path, `#!/bin/sh\necho $$ >> "$(dirname "$0")/starts"\nexec sleep 120\n`);
  chmodSync(path, 0o755);
  return binDir;
}

function starts(binDir: string): number {
  const file = join(binDir, "starts");
  return existsSync(file) ? readFileSync(file, "utf8").trim().split("\n").length : 0;
}

// Rejects when `p` has not settled after `ms`.
function within<T>(p: Promise<T>, ms: number, what: string): Promise<T> {
  return Promise.race([
    p,
    new Promise<T>((_, reject) =>
      setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms),
    ),
  ]);
}

function open(port: number): Promise<Socket> {
  return new Promise((resolve, reject) => {
    const s = netConnect(port, "127.0.0.1", () => resolve(s));
    s.once("error", reject);
  });
}

// Sends `head` (the request line and headers), then a chunked body of up to `maxBytes`; stops as soon as the server answers or hangs up.
// Answers the status line (or "" when none came) and how many body bytes went out.
async function chunkedUpload(
  port: number,
  head: string,
  maxBytes: number,
): Promise<{ status: string; sent: number }> {
  const s = await open(port);
  let answer = "";
  let closed = false;
  s.on("data", (d) => (answer += d.toString("latin1")));
  s.on("close", () => (closed = true));
  s.on("error", () => (closed = true));
  s.write(head + "Transfer-Encoding: chunked\r\n\r\n");
  const piece = Buffer.alloc(64 * 1024, "[");
  const chunk = Buffer.concat([
    Buffer.from(piece.length.toString(16) + "\r\n"),
    piece,
    Buffer.from("\r\n"),
  ]);
  let sent = 0;
  while (!answer && !closed && sent < maxBytes) {
    const flushed = s.write(chunk);
    sent += piece.length;
    if (!flushed)
      await new Promise<void>((resolve) => {
        const done = () => resolve();
        s.once("drain", done);
        s.once("close", done);
        s.once("data", done);
      });
    else await new Promise((r) => setImmediate(r));
  }
  if (!answer && !closed)
    await waitFor(async () => answer || (closed ? "" : undefined), "an answer", 5_000).catch(
      () => "",
    );
  s.destroy();
  return { status: answer.split("\r\n")[0] ?? "", sent };
}

async function rawPost(port: number, body: string, session?: string): Promise<Response> {
  return fetch(`http://127.0.0.1:${port}/mcp`, {
    method: "POST",
    headers: {
      "Content-Type": "application/json",
      Accept: "application/json, text/event-stream",
      ...(session ? { "mcp-session-id": session } : {}),
    },
    body,
  });
}

async function stateOf(c: Connected): Promise<Record<string, unknown>> {
  const r = await c.client.readResource({ uri: STATE });
  return JSON.parse((r.contents[0] as { text: string }).text);
}

beforeAll(async () => {
  const serviceBin = hangingTool();
  const service = await startService(["--llm", "claude"], tempDir(), {
    ...process.env,
    PATH: `${serviceBin}:/usr/bin:/bin`,
  });
  dirs.push(service.dataDir);
  const c = await connect(service.mcpUrl);
  const signedIn = await signInByQr({ origin: service.origin, call: c.call }, "new_one");
  await c.close();
  const pet = signedIn.pets[0];
  targets.service = {
    name: "service",
    server: service,
    binDir: serviceBin,
    pet,
    token: signedIn.token,
  };

  const companionBin = hangingTool();
  const data = tempDir("nubo-hostile-companion-");
  const companion = await startServer(
    companionArgs({ petId: pet.id, token: signedIn.token, service: service.mcpUrl }, data, [
      "--llm",
      "claude",
      "--llm-timeout",
      "120",
    ]),
    data,
    15_000,
    { PATH: `${companionBin}:/usr/bin:/bin` },
  );
  dirs.push(data);
  targets.companion = {
    name: "companion",
    server: companion,
    binDir: companionBin,
    pet,
    token: signedIn.token,
  };
}, 60_000);

afterAll(async () => {
  for (const t of Object.values(targets))
    if (t.server.process.exitCode === null) t.server.process.kill("SIGKILL");
  for (const d of dirs) removeDir(d);
});

describe.each(["service", "companion"])("%s", (name) => {
  const t = () => targets[name];

  it.each([
    ["objects nested 59,000 deep", '{"a":'.repeat(59_000) + "1" + "}".repeat(59_000)],
    ["arrays nested 131,000 deep", "[".repeat(131_000) + "]".repeat(131_000)],
    [
      "a request nested 65 deep",
      '{"jsonrpc":"2.0","id":1,"method":"ping","params":' +
        '{"a":'.repeat(64) +
        "1" +
        "}".repeat(65),
    ],
  ])("a body of %s is a parse error, and the server lives on", async (_what, body) => {
    const r = await rawPost(t().server.port, body);
    expect(r.status).toBe(400);
    expect((await r.json()).error.code).toBe(-32700);
    const c = await connect(t().server.mcpUrl);
    await c.client.ping();
    await c.close();
  });

  it.each(
    [
      ["to /mcp without an Origin", MCP_HEAD, "413"],
      ["to /mcp from a foreign Origin", MCP_HEAD + FOREIGN, "403"],
      ["of a sign-in form from a foreign Origin", SIGN_IN_HEAD + FOREIGN, "403"],
    ].filter(([what]) => name === "service" || !what.includes("sign-in")),
  )(
    "a chunked body over the cap %s is refused while it is still coming",
    async (_w, head, status) => {
      const r = await chunkedUpload(t().server.port, head, 64 << 20);
      expect(r.status).toContain(` ${status} `);
      expect(r.sent).toBeLessThan(8 << 20);
    },
  );

  it("clients that trickle their request heads neither hold up other clients nor stay connected", async () => {
    const slow: Socket[] = [];
    let closedByServer = 0;
    for (let i = 0; i < 80; i++) {
      const s = await open(t().server.port);
      s.on("close", () => closedByServer++);
      s.on("error", () => {});
      s.write("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
      slow.push(s);
    }
    const drip = setInterval(() => slow.forEach((s) => s.writable && s.write("a")), 1000);
    try {
      const c = await within(connect(t().server.mcpUrl), 3_000, "initialize beside the trickling");
      await within(c.client.ping(), 3_000, "ping beside the trickling");
      await c.close();
      await waitFor(
        async () => (closedByServer === slow.length ? true : undefined),
        "the trickling clients to be dropped",
        25_000,
      );
    } finally {
      clearInterval(drip);
      slow.forEach((s) => s.destroy());
    }
  }, 40_000);

  it("session churn does not push out a subscribed session, and no client keeps megabytes in one", async () => {
    const mine = await connect(t().server.mcpUrl);
    const sub = await mine.call("pet_subscribe", { token: t().token, pet_id: t().pet.id });
    expect(sub.isError ?? false, texts(sub).join("")).toBe(false);
    const init = (info: unknown) =>
      JSON.stringify({
        jsonrpc: "2.0",
        id: 0,
        method: "initialize",
        params: { protocolVersion: "2025-11-25", clientInfo: info },
      });
    const huge = await rawPost(t().server.port, init({ name: "x".repeat(900_000), version: "1" }));
    expect(huge.status).toBe(200);
    const plain = init({ name: "churn", version: "1" });
    for (let done = 0; done < 4_200; done += 50)
      await Promise.all(
        Array.from({ length: 50 }, () =>
          rawPost(t().server.port, plain).then((r) => r.arrayBuffer()),
        ),
      );
    expect((await stateOf(mine)).id).toBe(t().pet.id);
    await mine.close();
  }, 60_000);

  it("a flood of chats while the model hangs: a few run, the rest are told the pet is busy, and everything else keeps answering", async () => {
    const c = await connect(t().server.mcpUrl);
    const chat = (i: number) =>
      c.call("pet_chat", {
        token: t().token,
        pet_id: t().pet.id,
        session_id: "flood",
        message: `hi ${i}`,
      });
    const pending = Array.from({ length: 12 }, (_, i) =>
      chat(i).catch((e) => ({ failed: String(e) })),
    );
    const settled: unknown[] = [];
    pending.forEach((p) => p.then((v) => settled.push(v)));
    await waitFor(async () => (settled.length >= 9 ? true : undefined), "the busy answers", 5_000);
    for (const r of settled as { isError?: boolean; content: { text?: string }[] }[]) {
      expect(r.isError).toBe(true);
      expect(texts(r as never).join("")).toContain("忙");
    }
    await waitFor(async () => (starts(t().binDir) === 3 ? true : undefined), "three runs", 5_000);

    // Meanwhile the other clients are answered.
    const other = await within(connect(t().server.mcpUrl), 3_000, "initialize during the flood");
    await within(
      other.call("pet_subscribe", { token: t().token, pet_id: t().pet.id }),
      3_000,
      "subscribe during the flood",
    );
    expect((await within(stateOf(other), 3_000, "state during the flood")).id).toBe(t().pet.id);
    if (t().name === "service") {
      const qr = await within(other.call("auth_qr_create", {}), 3_000, "sign-in during the flood");
      expect(qr.isError ?? false).toBe(false);
      const adopt = await within(
        fetch(`${t().server.origin}/adopt`),
        3_000,
        "/adopt during the flood",
      );
      expect(adopt.status).toBe(200);
    }
    expect(starts(t().binDir)).toBe(3);

    // SIGTERM with three chats in flight: the runs are ended and the server exits cleanly.
    t().server.process.kill("SIGTERM");
    const code = await waitFor(
      async () => t().server.process.exitCode ?? undefined,
      "the server to exit after SIGTERM",
      5_000,
    );
    expect(code).toBe(0);
  }, 40_000);
});

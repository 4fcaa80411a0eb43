// What outlives a request: QR codes that run out, and records that survive bad input and a restart.
import { execFileSync, spawnSync } from "node:child_process";
import { chmodSync, existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import {
  connect,
  jsonResult,
  removeDir,
  serverBinary,
  signInByQr,
  startService,
  storeArgs,
  tempDir,
  texts,
  waitFor,
  type RunningServer,
} from "./helpers";

const dirs: string[] = [];
const servers: RunningServer[] = [];

afterAll(async () => {
  for (const s of servers) await s.stop();
  for (const d of dirs) removeDir(d);
});

async function service(args: string[], dataDir = tempDir(), env = process.env) {
  if (!dirs.includes(dataDir)) dirs.push(dataDir);
  const s = await startService(args, dataDir, env);
  servers.push(s);
  return s;
}

describe("a QR code that runs out", () => {
  it("polls as expired with a message, and its page no longer signs in", async () => {
    const svc = await service(["--qr-lifetime", "1"]);
    const c = await connect(svc.mcpUrl);
    const qr = jsonResult(await c.call("auth_qr_create", {}));
    expect(qr.expires_in).toBe(1);
    const page = `${svc.origin}/login/confirm?scene=${qr.scene_id}`;
    // Keep the page as the browser had it, with its nonce, to press a button after the end.
    const before = await (await fetch(page)).text();
    const nonce = /name="nonce" value="([0-9a-f]+)"/.exec(before)![1];

    const answer = await waitFor(
      async () => {
        const r = jsonResult(await c.call("auth_qr_poll", { scene_id: qr.scene_id }));
        return r.status === "expired" ? r : undefined;
      },
      "the code to expire",
      20_000,
    );
    expect(answer).toEqual({ status: "expired", message: "二维码已过期，请重试。" });

    expect(await (await fetch(page)).text()).toContain("二维码已过期，请重试。");
    const late = await fetch(`${svc.origin}/login/confirm`, {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded", Origin: svc.origin },
      body: `scene=${qr.scene_id}&nonce=${nonce}&choice=new_one`,
    });
    expect(late.status).toBe(410);
    expect((await fetch(qr.qr_image_url)).status).toBe(404);
    // A code the service never made is expired as well.
    expect(jsonResult(await c.call("auth_qr_poll", { scene_id: "0".repeat(32) })).status).toBe(
      "expired",
    );
    await c.close();
  });
});

describe("records", () => {
  it("survive malformed and oversize requests and a restart: accounts, tokens, pets, chat", async () => {
    const data = tempDir();
    let svc = await service([], data);
    let c = await connect(svc.mcpUrl);
    const signedIn = await signInByQr({ origin: svc.origin, call: c.call }, "new_two");
    const [pet] = signedIn.pets;
    expect(
      (await c.call("pet_select", { token: signedIn.token, pet_id: pet.id, device_id: "dev-a" }))
        .isError,
    ).toBeFalsy();
    const first = texts(
      await c.call("pet_chat", {
        token: signedIn.token,
        pet_id: pet.id,
        session_id: "conv",
        message: "你好",
      }),
    );

    const headers = {
      "Content-Type": "application/json",
      Accept: "application/json, text/event-stream",
      "mcp-session-id": c.transport.sessionId!,
    };
    const bad = [
      '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"pet_chat","arguments":{',
      JSON.stringify({
        jsonrpc: "2.0",
        id: 2,
        method: "tools/call",
        params: {
          name: "pet_chat",
          arguments: {
            token: signedIn.token,
            pet_id: pet.id,
            session_id: "conv",
            message: "x".repeat(2 << 20),
          },
        },
      }),
      JSON.stringify({
        jsonrpc: "2.0",
        id: 3,
        method: "tools/call",
        params: {
          name: "pet_chat",
          arguments: {
            token: signedIn.token,
            pet_id: pet.id,
            session_id: "conv",
            message: "'); DROP TABLE pets; --".repeat(50),
          },
        },
      }),
    ];
    const statuses = [];
    for (const body of bad)
      statuses.push((await fetch(svc.mcpUrl, { method: "POST", headers, body })).status);
    expect(statuses).toEqual([400, 413, 200]);
    await c.close();
    const stale = await connect(svc.mcpUrl);
    const port = svc.port;

    expect(await svc.stop()).toBe(0);
    expect(
      execFileSync(serverBinary(), ["service", "--check", "--data", data, ...storeArgs(data)])
        .toString()
        .trim(),
    ).toBe("ok");

    svc = await service(["--port", String(port)], data);
    // A session of the old process is unknown now, in words that make the pages open a new one.
    await expect(stale.client.ping()).rejects.toThrow(/Session not found/);
    c = await connect(svc.mcpUrl);
    // The old token still works and the pets are still the account's.
    expect(
      (await c.call("pet_subscribe", { token: signedIn.token, pet_id: pet.id })).isError,
    ).toBeFalsy();
    const state = JSON.parse(
      String(
        ((await c.client.readResource({ uri: "pet://current/state" })).contents[0] as any).text,
      ),
    );
    expect(state).toMatchObject({
      id: pet.id,
      name: pet.name,
      appearance: pet.appearance,
      activity: "idle",
    });
    const again = await signInByQr(
      { origin: svc.origin, call: c.call },
      `account:${signedIn.account.id}`,
    );
    expect(again.pets).toEqual(signedIn.pets);
    // The pet remembers the conversation: a second greeting is answered as a second one.
    const second = texts(
      await c.call("pet_chat", {
        token: signedIn.token,
        pet_id: pet.id,
        session_id: "conv",
        message: "你好",
      }),
    );
    expect(second).not.toEqual(first);
    const fresh = texts(
      await c.call("pet_chat", {
        token: signedIn.token,
        pet_id: pet.id,
        session_id: "new-conv",
        message: "你好",
      }),
    );
    expect(fresh).toEqual(first);
    await c.close();
  });
});

describe("command line", () => {
  it.each([
    [["--help"], 0, "--pet-id"],
    [["--version"], 0, "nubo-server "],
    [["service", "--help"], 0, "--qr-lifetime"],
    [["service", "--port", "x"], 2, "--port: Value x not in range 0 to 65535"],
    [["service", "--port", "70000"], 2, "--port: Value 70000 not in range 0 to 65535"],
    [["service", "--data"], 2, "--data: 1 required"],
    [["service", "--db-pool", "0"], 2, "--db-pool: Value 0 not in range 1 to 256"],
    [["service", "--behind-proxy", "192.0.2.7"], 2, "must be an address on this machine"],
    [["service", "--public-origin", "https://p.example"], 2, "requires --behind-proxy"],
    [
      ["service", "--behind-proxy", "127.0.0.1", "--public-origin", "https://p.example/x"],
      2,
      "--public-origin: expected http(s)://HOST[:PORT]",
    ],
    [["service", "--llm", "gpt"], 2, "--llm: gpt not in {auto,none,claude,codex,ollama}"],
    [["service", "--bogus"], 2, "unknown option '--bogus'"],
    [["bogus"], 2, "unknown sub-command 'bogus'"],
    [[], 2, "Usage:"],
  ])("nubo-server %j exits %i with a usage text", (args, status, text) => {
    const r = spawnSync(serverBinary(), args, { encoding: "utf8", timeout: 10_000 });
    expect(r.status).toBe(status);
    expect(r.stdout + r.stderr).toContain(text);
  });

  it("a port in use ends the service with a clear message and its own status", async () => {
    const first = await service([]);
    const data = tempDir();
    dirs.push(data);
    const r = spawnSync(serverBinary(), ["service", "--port", String(first.port), "--data", data], {
      encoding: "utf8",
      timeout: 10_000,
    });
    // 3: the user unit does not restart on it (RestartPreventExitStatus=3).
    expect(r.status).toBe(3);
    expect(r.stderr).toContain(`cannot listen on 127.0.0.1:${first.port}: Address already in use`);
  });

  it("a database that cannot be reached ends the service with a clear message and status 1", () => {
    const data = tempDir();
    dirs.push(data);
    const nowhere = `postgresql://nubo:secret@/nubo?host=${encodeURIComponent(join(data, "no-such-socket"))}`;
    const r = spawnSync(
      serverBinary(),
      ["service", "--port", "0", "--data", data, "--database", nowhere],
      { encoding: "utf8", timeout: 10_000 },
    );
    expect(r.status).toBe(1);
    expect(r.stderr).toContain("cannot reach the database postgresql://nubo:***@/nubo");
    expect(r.stderr).not.toContain("secret");
  });
});

// Only a build that has the language-model runner can use one.
describe.runIf(existsSync(new URL("../../servers/llm/llm.h", import.meta.url)))(
  "chat replies by a language model",
  () => {
    it("come from the named tool found on the search path, run with an argument vector", async () => {
      const bin = tempDir("nubo-fake-llm-");
      dirs.push(bin);
      // Prints how many arguments it got: "-p" and the prompt, whatever the user typed.
      writeFileSync(join(bin, "claude"), '#!/bin/sh\nprintf "模型收到 %s 个参数" "$#"\n');
      chmodSync(join(bin, "claude"), 0o755);
      const svc = await service(["--llm", "claude"], tempDir(), {
        ...process.env,
        PATH: `${bin}:${process.env.PATH}`,
      });
      expect(svc.output()).toContain(`chat replies: claude at ${join(bin, "claude")}`);
      const c = await connect(svc.mcpUrl);
      const me = await signInByQr({ origin: svc.origin, call: c.call }, "new_one");
      const r = await c.call("pet_chat", {
        token: me.token,
        pet_id: me.pets[0].id,
        session_id: "s",
        message: '你好 "; rm -rf / $(echo x)',
      });
      expect(texts(r).join("")).toBe("模型收到 2 个参数");
      await c.close();
    });
  },
);

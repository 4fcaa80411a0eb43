// One pet service, several instances: two `nubo-server service` processes on one PostgreSQL
// database (a cluster of the test's own, see pg-cluster.sh), and HAProxy in front of them with
// TLS, routing a session's requests to the instance that opened it (sticky by Mcp-Session-Id).
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { existsSync, readFileSync, rmSync, writeFileSync, chmodSync } from "node:fs";
import http from "node:http";
import https from "node:https";
import net from "node:net";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  bufferedFetch,
  connect,
  jsonResult,
  pgDatabase,
  pgSocketDir,
  pressLoginButton,
  removeDir,
  startServer,
  tempDir,
  texts,
  waitFor,
  type Connected,
  type RunningServer,
  type SignedIn,
} from "../interop/helpers";

const STATE_URI = "pet://current/state";
const dirs: string[] = [];
const running: RunningServer[] = [];
const proxies: ChildProcess[] = [];

afterAll(async () => {
  for (const p of proxies) p.kill("SIGKILL");
  for (const s of running) if (s.process.exitCode === null) s.process.kill("SIGKILL");
  for (const d of dirs) removeDir(d);
});

function dir(prefix: string): string {
  const d = tempDir(prefix);
  dirs.push(d);
  return d;
}

function psql(db: string, sql: string): string {
  return execFileSync("psql", ["-h", pgSocketDir()!, "-U", "nubo", "-d", db, "-Atc", sql])
    .toString()
    .trim();
}

// A stand-in language model on the search path: answers at once, except that a message with
// "慢慢" writes the pid of the instance that asked into `marker` and takes four seconds.
function fakeModel(marker: string): string {
  const bin = dir("nubo-shared-llm-");
  writeFileSync(
    join(bin, "claude"),
    `#!/bin/sh\ncase "$2" in *慢慢*) echo $PPID > '${marker}'; sleep 4;; esac\nprintf '收到'\n`,
  );
  chmodSync(join(bin, "claude"), 0o755);
  return bin;
}

async function instance(
  database: string,
  extra: string[] = [],
  bin?: string,
  port = 0,
): Promise<RunningServer> {
  const data = dir("nubo-shared-data-");
  const s = await startServer(
    [
      "service",
      ...["--port", String(port), "--data", data, "--database", database],
      ...["--behind-proxy", "127.0.0.1", "--llm", bin ? "claude" : "none"],
      ...extra,
    ],
    data,
    15_000,
    bin ? { ...process.env, PATH: `${bin}:${process.env.PATH}` } : process.env,
  );
  running.push(s);
  return s;
}

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const port = (srv.address() as net.AddressInfo).port;
      srv.close(() => resolve(port));
    });
  });
}

// The pages' transport over HTTPS with the proxy's own certificate as the only authority.
function tlsFetch(ca: string): typeof bufferedFetch {
  return async (input, init) => {
    const method = (init?.method ?? "GET").toUpperCase();
    if (method === "GET") return new Response(null, { status: 405 });
    const url = new URL(input instanceof Request ? input.url : String(input));
    const headers: Record<string, string> = {};
    new Headers(init?.headers).forEach((v, k) => (headers[k] = v));
    return new Promise<Response>((resolve, reject) => {
      const req = https.request(url, { method, headers, ca }, (res) => {
        const chunks: Buffer[] = [];
        res.on("data", (c: Buffer) => chunks.push(c));
        res.on("error", reject);
        res.on("end", () => {
          const h = new Headers();
          for (const [k, v] of Object.entries(res.headers))
            if (v !== undefined) h.set(k, Array.isArray(v) ? v.join(", ") : v);
          const status = res.statusCode ?? 502;
          resolve(
            new Response([204, 205, 304].includes(status) ? null : Buffer.concat(chunks), {
              status,
              headers: h,
            }),
          );
        });
      });
      req.on("error", reject);
      init?.signal?.addEventListener("abort", () => req.destroy(new Error("aborted")));
      if (init?.body) req.write(String(init.body));
      req.end();
    });
  };
}

function httpsStatus(url: string, ca: string): Promise<number> {
  return new Promise((resolve, reject) => {
    https
      .get(url, { ca }, (res) => {
        res.resume();
        resolve(res.statusCode ?? 0);
      })
      .on("error", reject);
  });
}

// HAProxy on a free port: TLS ends here (a certificate made now, for 127.0.0.1 only), requests
// go on as plain HTTP to the instances, and every request of a session goes to the instance
// that answered its initialize (the session id is stored from that response). A failed
// instance is taken out by the health check, and a request it cannot take is sent elsewhere.
async function startProxy(backends: number[]): Promise<{ origin: string; ca: string }> {
  const d = dir("nubo-shared-proxy-");
  execFileSync(
    "openssl",
    [
      ...["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1"],
      ...["-keyout", join(d, "key.pem"), "-out", join(d, "cert.pem")],
      ...["-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
    ],
    { stdio: "pipe" },
  );
  const ca = readFileSync(join(d, "cert.pem"), "utf8");
  writeFileSync(join(d, "proxy.pem"), ca + readFileSync(join(d, "key.pem"), "utf8"));
  const port = await freePort();
  const servers = backends.map(
    (p, i) => `  server i${i} 127.0.0.1:${p} check inter 300 fall 1 rise 2`,
  );
  writeFileSync(
    join(d, "haproxy.cfg"),
    [
      "global",
      "  maxconn 2000",
      "defaults",
      "  mode http",
      "  timeout connect 2s",
      "  timeout client 60s",
      "  timeout server 60s",
      "  retries 3",
      "  option redispatch",
      "frontend pets",
      `  bind 127.0.0.1:${port} ssl crt ${join(d, "proxy.pem")}`,
      "  default_backend instances",
      "backend instances",
      "  balance roundrobin",
      "  stick-table type string len 64 size 100k expire 30m",
      "  stick match req.hdr(mcp-session-id)",
      "  stick store-response res.hdr(mcp-session-id)",
      "  option httpchk",
      "  http-check send meth GET uri / ver HTTP/1.1 hdr Host 127.0.0.1",
      "  http-check expect status 200",
      ...servers,
      "",
    ].join("\n"),
  );
  const proxy = spawn("haproxy", ["-db", "-f", join(d, "haproxy.cfg")], { stdio: "pipe" });
  let log = "";
  proxy.stdout!.on("data", (b) => (log += b));
  proxy.stderr!.on("data", (b) => (log += b));
  proxies.push(proxy);
  const origin = `https://127.0.0.1:${port}`;
  await waitFor(
    async () => ((await httpsStatus(`${origin}/`, ca)) === 200 ? true : undefined),
    `HAProxy to answer on ${origin}:\n${log}`,
  );
  return { origin, ca };
}

async function signIn(c: Connected, confirmOrigin: string, choice = "new_one") {
  const qr = jsonResult<{ scene_id: string }>(await c.call("auth_qr_create", {}));
  const pressed = await pressLoginButton(
    `${confirmOrigin}/login/confirm?scene=${qr.scene_id}`,
    choice,
  );
  expect(pressed.status).toBe(200);
  const answer = jsonResult<SignedIn>(await c.call("auth_qr_poll", { scene_id: qr.scene_id }));
  expect(["ok", "empty"]).toContain(answer.status);
  return answer;
}

describe.runIf(pgSocketDir())("two instances on one database", () => {
  let a: RunningServer;
  let b: RunningServer;
  let marker: string;
  let proxy: { origin: string; ca: string };

  beforeAll(async () => {
    const db = pgDatabase(`shared_${process.pid}`);
    marker = join(dir("nubo-shared-mark-"), "chatting");
    const bin = fakeModel(marker);
    // Pokes last long here, so that the updates counted below are the test's own.
    a = await instance(db, ["--poke-seconds", "60"], bin);
    b = await instance(db, ["--poke-seconds", "60"], bin);
    proxy = await startProxy([a.port, b.port]);
  }, 60_000);

  it("sign in through one, subscribe through the other, poke and chat through the first: the subscriber hears of each change", async () => {
    const ca = await connect(a.mcpUrl);
    const cb = await connect(b.mcpUrl);
    // The code is made on A, confirmed on B's page and collected on A.
    const me = await signIn(ca, b.origin);
    const pet = me.pets[0];
    expect(
      (await cb.call("pet_subscribe", { token: me.token, pet_id: pet.id })).isError,
    ).toBeFalsy();

    // B's session hears of a change in the stream of its next request after the change.
    const heardOnB = async (what: string) => {
      await waitFor(async () => {
        await cb.client.ping();
        return cb.updates.length > 0 ? true : undefined;
      }, `B to hear of ${what}`);
      expect(cb.updates.every((u) => u.uri === STATE_URI)).toBe(true);
      cb.updates.length = 0;
      const read = await cb.client.readResource({ uri: STATE_URI });
      return JSON.parse((read.contents[0] as { text: string }).text);
    };

    cb.updates.length = 0;
    const poke = () => ca.call("pet_interact", { token: me.token, pet_id: pet.id, type: "poke" });
    expect((await poke()).isError).toBeFalsy();
    expect(await heardOnB("the poke")).toMatchObject({
      id: pet.id,
      mood: "happy",
      message: "嘿嘿，好痒～",
    });
    const chat = await ca.call("pet_chat", {
      token: me.token,
      pet_id: pet.id,
      session_id: "c",
      message: "你好",
    });
    expect(texts(chat).join("")).toBe("收到");
    expect(await heardOnB("the chat")).toMatchObject({ activity: "idle" });
    expect((await poke()).isError).toBeFalsy();
    expect(await heardOnB("the second poke")).toMatchObject({ mood: "excited" });
    await ca.close();
    await cb.close();
  });

  it("through the proxy with TLS: an instance killed mid-chat, the client finishes the next chat through the other without signing in again", async () => {
    const fetchTls = tlsFetch(proxy.ca);
    const url = `${proxy.origin}/mcp`;
    let c = await connect(url, "failover", false, fetchTls);
    // The instances' own pages confirm; the sign-in itself goes through the proxy.
    const me = await signIn(c, a.origin);
    const pet = me.pets[0];
    const chat = (message: string, conn: Connected) =>
      conn.call("pet_chat", { token: me.token, pet_id: pet.id, session_id: "f", message });
    expect(texts(await chat("你好", c)).join("")).toBe("收到");

    rmSync(marker, { force: true });
    const inFlight = chat("慢慢说", c).then(
      (r) => (r.isError ? "error" : "answered"),
      () => "failed",
    );
    const pid = await waitFor(
      async () => (existsSync(marker) ? Number(readFileSync(marker, "utf8")) : undefined),
      "the slow chat to reach an instance",
    );
    const victim = [a, b].find((s) => s.process.pid === pid)!;
    const survivor = victim === a ? b : a;
    expect(victim).toBeDefined();
    victim.process.kill("SIGKILL");
    expect(await inFlight).not.toBe("answered");

    // The session died with its instance: the page opens a new one, with the same token.
    await expect(c.client.ping()).rejects.toThrow(/Session not found|404|502|503/);
    c = await connect(url, "failover-2", false, fetchTls);
    const again = await chat("还在吗", c);
    expect(again.isError).toBeFalsy();
    expect(texts(again).join("")).toBe("收到");
    expect(survivor.process.exitCode).toBeNull();
    await c.close();
  });
});

// Behind a proxy that serves https://pets.example, an instance accepts that name in Host and
// Origin (the proxy forwards them as the browser sent them) and hands out links under it; every
// other name is refused as before.
describe("an instance behind a proxy with a public name", () => {
  it("accepts the proxy's public Host and Origin, refuses others, and links its pages there", async () => {
    const data = dir("nubo-public-");
    const svc = await instance(`sqlite:${join(data, "db")}`, [
      "--public-origin",
      "https://pets.example",
    ]);
    const raw = (path: string, headers: Record<string, string>, body?: string) =>
      new Promise<number>((resolve, reject) => {
        const req = http.request(
          { host: "127.0.0.1", port: svc.port, path, method: body ? "POST" : "GET", headers },
          (res) => {
            res.resume();
            resolve(res.statusCode ?? 0);
          },
        );
        req.on("error", reject);
        req.end(body);
      });
    const init = JSON.stringify({
      jsonrpc: "2.0",
      id: 1,
      method: "initialize",
      params: { protocolVersion: "2025-03-26", capabilities: {}, clientInfo: { name: "t" } },
    });
    const mcpHead = (host: string, origin: string) => ({
      Host: host,
      Origin: origin,
      "Content-Type": "application/json",
      Accept: "application/json, text/event-stream",
    });
    expect(await raw("/", { Host: "pets.example" })).toBe(200);
    expect(await raw("/", { Host: "evil.example" })).toBe(403);
    expect(await raw("/mcp", mcpHead("pets.example", "https://pets.example"), init)).toBe(200);
    expect(await raw("/mcp", mcpHead("pets.example", "https://evil.example"), init)).toBe(403);
    expect(await raw("/mcp", mcpHead("pets.example", "http://pets.example"), init)).toBe(403);

    const c = await connect(svc.mcpUrl);
    const qr = jsonResult<{ qr_image_url: string; scene_id: string }>(
      await c.call("auth_qr_create", {}),
    );
    expect(qr.qr_image_url).toBe(`https://pets.example/qr/${qr.scene_id}.png`);
    const form = (origin: string) =>
      raw(
        "/login/confirm",
        {
          Host: "pets.example",
          Origin: origin,
          "Content-Type": "application/x-www-form-urlencoded",
        },
        `scene=${qr.scene_id}&nonce=x&choice=new_one`,
      );
    expect(await form("https://evil.example")).toBe(403);
    // Past the guard: the wrong nonce is the page's own refusal.
    expect(await form("https://pets.example")).toBe(400);
    await c.close();
  });
});

// Kills with work in flight lose nothing a client was told is done: the same check on the
// SQLite store (one instance on its file) and on PostgreSQL (two instances, killed in turn).
describe.each([
  ["SQLite", 1],
  ["PostgreSQL", 2],
])("%s: 20 kills during chats and adoptions", (store, count) => {
  const kills = 20;
  let database: string;
  let query: (sql: string) => string[];

  beforeAll(() => {
    if (store === "PostgreSQL") {
      const name = `kills_${process.pid}`;
      database = pgDatabase(name);
      query = (sql) => psql(name, sql).split("\n").filter(Boolean);
    } else {
      const file = join(dir("nubo-kills-"), "nubo-service.db");
      database = `sqlite:${file}`;
      query = (sql) =>
        execFileSync("sqlite3", ["-cmd", ".timeout 5000", file, sql])
          .toString()
          .split("\n")
          .filter(Boolean);
    }
  });

  it.runIf(store === "SQLite" || pgSocketDir())(
    "every acknowledged chat line and adoption is in the database afterwards",
    async () => {
      const instances: RunningServer[] = [];
      for (let i = 0; i < count; i++) instances.push(await instance(database));
      const first = await connect(instances[0].mcpUrl);
      const me = await signIn(first, instances[0].origin);
      await first.close();
      const pet = me.pets[0].id;
      const chats: string[] = [];
      const adoptions: number[] = [];
      let interrupted = 0; // calls that a kill cut off

      for (let round = 0; round < kills; round++) {
        const victim = round % count;
        let stop = false;
        const worker = async (w: number) => {
          const target = instances[w % count];
          let c: Connected;
          try {
            c = await connect(target.mcpUrl);
          } catch {
            return;
          }
          for (let i = 0; !stop; i++) {
            try {
              if (i % 3 === 2) {
                const [free] = query(
                  "SELECT id FROM pets WHERE owner_id IS NULL ORDER BY random() LIMIT 1",
                );
                const r = await c.call("pet_adopt", {
                  token: me.token,
                  pet_id: Number(free),
                  device_id: "d",
                });
                if (!r.isError && jsonResult<{ ok: boolean }>(r).ok) adoptions.push(Number(free));
              } else {
                const message = `r${round}-w${w}-${i}`;
                const r = await c.call("pet_chat", {
                  token: me.token,
                  pet_id: pet,
                  session_id: "kills",
                  message,
                });
                if (!r.isError) chats.push(message);
              }
            } catch {
              interrupted++;
              if (target.process.exitCode !== null || target.process.signalCode) return;
            }
          }
        };
        const before = chats.length + adoptions.length;
        const workers = [0, 1, 2, 3].map(worker);
        // Let the work get going, then kill mid-flight.
        await waitFor(
          async () => (chats.length + adoptions.length > before ? true : undefined),
          "acknowledged work",
        );
        await new Promise((r) => setTimeout(r, 50 + Math.random() * 250));
        instances[victim].process.kill("SIGKILL");
        await new Promise((r) => instances[victim].process.once("exit", r));
        stop = true;
        await Promise.all(workers);
        instances[victim] = await instance(database);
      }

      const logged = new Set(query("SELECT text FROM chat_log WHERE role = 'user'"));
      expect(chats.length).toBeGreaterThan(kills);
      expect(adoptions.length).toBeGreaterThan(0);
      expect(interrupted).toBeGreaterThan(0);
      expect(chats.filter((m) => !logged.has(m))).toEqual([]);
      const owned = new Set(
        query(`SELECT id FROM pets WHERE owner_id = ${me.account.id}`).map(Number),
      );
      expect(adoptions.filter((p) => !owned.has(p))).toEqual([]);
      for (const s of instances) s.process.kill("SIGTERM");
    },
    240_000,
  );
});

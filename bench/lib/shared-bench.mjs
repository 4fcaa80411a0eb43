// The pet service as many people share it: calls per second and latency (median, p99) of the
// same tool call as server-bench.mjs (auth_qr_poll for an unknown sign-in code, which reads the
// database) for
//   - one instance on SQLite (the default store),
//   - one instance on PostgreSQL,
//   - two instances on one PostgreSQL database behind HAProxy, which ends TLS and keeps each
//     session on its instance (the set-up of tests/shared-service),
// at each session count, every set-up taking its turn in each run (the order rotating), the
// median of the runs with the lowest and highest beside it. PostgreSQL runs in a cluster of its
// own in a temporary folder (tests/shared-service/pg-cluster.sh); everything shares this machine.
//
//   node shared-bench.mjs --build DIR [--sessions 16,64] [--seconds 10] [--runs 3]
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
import http from "node:http";
import https from "node:https";
import net from "node:net";
import { cpus, tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const opts = { build: "", sessions: "16,64", seconds: 10, runs: 3 };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 2) opts[argv[i].replace(/^--/, "")] = argv[i + 1];
const sessionCounts = String(opts.sessions).split(",").map(Number);
const seconds = Number(opts.seconds);
const runs = Math.max(1, Number(opts.runs));
const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..", "..");
const results = join(here, "..", "results");
const server = join(opts.build, "servers", "nubo-server");
const work = mkdtempSync(join(tmpdir(), "nubo-shared-bench-"));
const children = [];

function startInstance(database, extra = []) {
  const data = mkdtempSync(join(work, "data-"));
  const child = spawn(
    server,
    ["service", "--port", "0", "--data", data, "--database", database, "--llm", "none", ...extra],
    { stdio: ["ignore", "pipe", "pipe"] },
  );
  children.push(child);
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  const port = new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`the service did not start:\n${out}`)), 20000);
    child.stdout.on("data", () => {
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(out);
      if (m) {
        clearTimeout(t);
        resolve(Number(m[1]));
      }
    });
    child.on("exit", (code) => reject(new Error(`the service exited with ${code}:\n${out}`)));
  });
  return { child, port };
}

const stop = (child) =>
  new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode) return resolve();
    child.once("exit", resolve);
    child.kill("SIGTERM");
  });

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function startProxy(backends) {
  const d = mkdtempSync(join(work, "proxy-"));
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
  writeFileSync(
    join(d, "haproxy.cfg"),
    [
      "global",
      "  maxconn 4000",
      "defaults",
      "  mode http",
      "  timeout connect 2s",
      "  timeout client 60s",
      "  timeout server 60s",
      "  option http-keep-alive",
      "frontend pets",
      `  bind 127.0.0.1:${port} ssl crt ${join(d, "proxy.pem")}`,
      "  default_backend instances",
      "backend instances",
      "  balance roundrobin",
      "  stick-table type string len 64 size 100k expire 30m",
      "  stick match req.hdr(mcp-session-id)",
      "  stick store-response res.hdr(mcp-session-id)",
      ...backends.map((p, i) => `  server i${i} 127.0.0.1:${p}`),
      "",
    ].join("\n"),
  );
  const child = spawn("haproxy", ["-db", "-f", join(d, "haproxy.cfg")], { stdio: "ignore" });
  children.push(child);
  for (let i = 0; i < 100; i++) {
    const up = await new Promise((resolve) => {
      const s = net.connect(port, "127.0.0.1", () => (s.destroy(), resolve(true)));
      s.on("error", () => resolve(false));
    });
    if (up) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  return { child, port, ca };
}

// One keep-alive connection per session, raw HTTP(S), as server-bench.mjs.
function post(target, agent, body, sessionId) {
  return new Promise((resolve, reject) => {
    const data = Buffer.from(JSON.stringify(body));
    const headers = {
      "Content-Type": "application/json",
      Accept: "application/json, text/event-stream",
      "Content-Length": data.length,
      "MCP-Protocol-Version": "2025-06-18",
    };
    if (sessionId) headers["Mcp-Session-Id"] = sessionId;
    const lib = target.ca ? https : http;
    const req = lib.request(
      { host: "127.0.0.1", port: target.port, path: "/mcp", method: "POST", agent, headers },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () =>
          resolve({
            status: res.statusCode,
            headers: res.headers,
            body: Buffer.concat(chunks).toString(),
          }),
        );
        res.on("error", reject);
      },
    );
    req.setTimeout(10_000, () => req.destroy(new Error("no answer in 10 s")));
    req.on("error", reject);
    req.end(data);
  });
}

async function session(target, deadline, latencies, startAt) {
  const agent = target.ca
    ? new https.Agent({ keepAlive: true, maxSockets: 1, ca: target.ca })
    : new http.Agent({ keepAlive: true, maxSockets: 1 });
  const init = await post(target, agent, {
    jsonrpc: "2.0",
    id: 0,
    method: "initialize",
    params: {
      protocolVersion: "2025-06-18",
      capabilities: {},
      clientInfo: { name: "b", version: "1" },
    },
  });
  const sid = init.headers["mcp-session-id"];
  if (init.status !== 200 || !sid)
    throw new Error(`initialize answered ${init.status}: ${init.body}`);
  await post(target, agent, { jsonrpc: "2.0", method: "notifications/initialized" }, sid);
  await startAt;
  let id = 1;
  let calls = 0;
  while (Date.now() < deadline()) {
    const t0 = process.hrtime.bigint();
    const r = await post(
      target,
      agent,
      {
        jsonrpc: "2.0",
        id: id++,
        method: "tools/call",
        params: { name: "auth_qr_poll", arguments: { scene_id: "no-such-scene" } },
      },
      sid,
    );
    if (r.status !== 200 || !r.body.includes("expired"))
      throw new Error(`call answered ${r.status}: ${r.body}`);
    latencies.push(Number(process.hrtime.bigint() - t0) / 1e6);
    calls++;
  }
  agent.destroy();
  return calls;
}

async function measure(target, sessions) {
  for (const secs of [2, seconds]) {
    const latencies = [];
    let release;
    const startAt = new Promise((r) => (release = r));
    let end = Infinity;
    const all = Promise.all(
      Array.from({ length: sessions }, () => session(target, () => end, latencies, startAt)),
    );
    await new Promise((r) => setTimeout(r, 300));
    const t0 = Date.now();
    end = t0 + secs * 1000;
    release();
    const counts = await all;
    const elapsed = (Date.now() - t0) / 1000;
    if (secs !== seconds) continue; // the first round warms up
    latencies.sort((a, b) => a - b);
    const q = (p) => latencies[Math.min(latencies.length - 1, Math.floor(p * latencies.length))];
    const total = counts.reduce((a, b) => a + b, 0);
    return { calls_per_second: total / elapsed, median_ms: q(0.5), p99_ms: q(0.99) };
  }
}

const pgState = join(work, "pg.state");
execFileSync(join(root, "tests", "shared-service", "pg-cluster.sh"), ["start", pgState]);
const socketDir = readFileSync(pgState, "utf8").trim();
const pgDatabase = (name) => {
  execFileSync("createdb", ["-h", socketDir, "-U", "nubo", name]);
  return `postgresql:///${name}?host=${encodeURIComponent(socketDir)}&user=nubo`;
};

const setups = [
  {
    key: "sqlite",
    label: "one instance, SQLite",
    start: async () => {
      const a = startInstance(`sqlite:${join(mkdtempSync(join(work, "sqlite-")), "db")}`);
      return { target: { port: await a.port }, stop: () => stop(a.child) };
    },
  },
  {
    key: "pg",
    label: "one instance, PostgreSQL",
    start: async (n) => {
      const a = startInstance(pgDatabase(`one_${n}`));
      return { target: { port: await a.port }, stop: () => stop(a.child) };
    },
  },
  {
    key: "proxy",
    label: "two instances, PostgreSQL, HAProxy with TLS",
    start: async (n) => {
      const db = pgDatabase(`two_${n}`);
      const a = startInstance(db, ["--behind-proxy", "127.0.0.1"]);
      const b = startInstance(db, ["--behind-proxy", "127.0.0.1"]);
      const proxy = await startProxy([await a.port, await b.port]);
      return {
        target: { port: proxy.port, ca: proxy.ca },
        stop: async () => {
          proxy.child.kill("SIGKILL");
          await Promise.all([stop(a.child), stop(b.child)]);
        },
      };
    },
  },
];

const figures = {}; // key -> sessions -> [result per run]
let n = 0;
try {
  for (let run = 0; run < runs; run++) {
    const order = setups.map((_, i) => setups[(i + run) % setups.length]);
    for (const s of order)
      for (const sessions of sessionCounts) {
        const up = await s.start(n++);
        const r = await measure(up.target, sessions);
        await up.stop();
        ((figures[s.key] ??= {})[sessions] ??= []).push(r);
        process.stderr.write(
          `run ${run + 1}: ${s.label}, ${sessions} sessions: ${Math.round(r.calls_per_second)} calls/s, p99 ${r.p99_ms.toFixed(2)} ms\n`,
        );
      }
  }
} finally {
  for (const c of children) if (c.exitCode === null && !c.signalCode) c.kill("SIGKILL");
  execFileSync(join(root, "tests", "shared-service", "pg-cluster.sh"), ["stop", pgState]);
  rmSync(work, { recursive: true, force: true });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const cell = (rs, key, digits) => {
  const xs = rs.map((r) => r[key]);
  const f = (x) => x.toFixed(digits);
  return `${f(median(xs))} (${f(Math.min(...xs))}–${f(Math.max(...xs))})`;
};
const lines = [
  `| set-up (${seconds} s per figure; median of ${runs} (lowest–highest)) | sessions | calls/s | median (ms) | p99 (ms) |`,
  "|---|---|---|---|---|",
];
for (const s of setups)
  for (const sessions of sessionCounts) {
    const rs = figures[s.key][sessions];
    lines.push(
      `| ${s.label} | ${sessions} | ${cell(rs, "calls_per_second", 0)} | ${cell(rs, "median_ms", 2)} | ${cell(rs, "p99_ms", 2)} |`,
    );
  }
const table = lines.join("\n");
console.log(
  `\n${table}\n\n${cpus().length} cores, shared by the load generator, HAProxy, PostgreSQL and the instances.`,
);
mkdirSync(results, { recursive: true });
writeFileSync(
  join(results, "shared.json"),
  JSON.stringify(
    { when: new Date().toISOString(), cores: cpus().length, seconds, runs, figures, table },
    null,
    2,
  ),
);

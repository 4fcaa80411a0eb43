// `nubo-server service` beside the MCP SDK's TypeScript server, both answering the same tool call
// (auth_qr_poll for an unknown sign-in code): calls per second with N concurrent sessions, median
// and 99th-percentile latency. Each session initializes as an MCP client does, then calls the tool
// back to back over one keep-alive connection for the measured time (raw HTTP, so the load
// generator costs as little as possible and both servers meet the same client).
//
//   node server-bench.mjs --build DIR --sdk-server JS [--sessions 16] [--seconds 15]
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
import http from "node:http";
import { tmpdir, loadavg, cpus } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const opts = { sessions: 16, seconds: 15, build: "", "sdk-server": "" };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 2) opts[argv[i].replace(/^--/, "")] = argv[i + 1];
const sessions = Number(opts.sessions);
const seconds = Number(opts.seconds);
const here = dirname(fileURLToPath(import.meta.url));
const results = join(here, "..", "results");

function startServer(cmd, args) {
  const child = spawn(cmd, args, { stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  const port = new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`${cmd} did not start:\n${out}`)), 20000);
    child.stdout.on("data", () => {
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(out);
      if (m) (clearTimeout(t), resolve(Number(m[1])));
    });
    child.on("exit", (c) => (clearTimeout(t), reject(new Error(`${cmd} exited ${c}:\n${out}`))));
  });
  return { child, port };
}

function post(agent, port, body, sessionId) {
  return new Promise((resolve, reject) => {
    const data = Buffer.from(JSON.stringify(body));
    const headers = {
      "Content-Type": "application/json",
      Accept: "application/json, text/event-stream",
      "Content-Length": data.length,
      "MCP-Protocol-Version": "2025-06-18",
    };
    if (sessionId) headers["Mcp-Session-Id"] = sessionId;
    const req = http.request(
      { host: "127.0.0.1", port, path: "/mcp", method: "POST", agent, headers },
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
    req.on("error", reject);
    req.end(data);
  });
}

async function session(port, deadline, latencies, startAt) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const init = await post(agent, port, {
    jsonrpc: "2.0",
    id: 0,
    method: "initialize",
    params: {
      protocolVersion: "2025-06-18",
      capabilities: {},
      clientInfo: { name: "nubo-bench", version: "1" },
    },
  });
  const sid = init.headers["mcp-session-id"];
  if (init.status !== 200 || !sid)
    throw new Error(`initialize answered ${init.status}: ${init.body}`);
  await post(agent, port, { jsonrpc: "2.0", method: "notifications/initialized" }, sid);
  await startAt;
  let id = 1;
  let calls = 0;
  while (Date.now() < deadline()) {
    const t0 = process.hrtime.bigint();
    const r = await post(
      agent,
      port,
      {
        jsonrpc: "2.0",
        id: id++,
        method: "tools/call",
        params: { name: "auth_qr_poll", arguments: { scene_id: "no-such-scene" } },
      },
      sid,
    );
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    if (r.status !== 200 || !r.body.includes("expired"))
      throw new Error(`call answered ${r.status}: ${r.body}`);
    latencies.push(ms);
    calls++;
  }
  agent.destroy();
  return calls;
}

async function run(label, server) {
  const port = await server.port;
  // warm-up: one short round
  for (const secs of [2, seconds]) {
    const latencies = [];
    let release;
    const startAt = new Promise((r) => (release = r));
    let end = Infinity;
    const all = Promise.all(
      Array.from({ length: sessions }, () => session(port, () => end, latencies, startAt)),
    );
    await new Promise((r) => setTimeout(r, 300));
    const t0 = Date.now();
    end = t0 + secs * 1000;
    release();
    const counts = await all;
    const elapsed = (Date.now() - t0) / 1000;
    if (secs !== seconds) continue;
    latencies.sort((a, b) => a - b);
    const q = (p) => latencies[Math.min(latencies.length - 1, Math.floor(p * latencies.length))];
    const total = counts.reduce((a, b) => a + b, 0);
    return {
      label,
      calls: total,
      calls_per_second: Math.round(total / elapsed),
      median_ms: +q(0.5).toFixed(3),
      p99_ms: +q(0.99).toFixed(3),
    };
  }
}

const data = mkdtempSync(join(tmpdir(), "nubo-bench-server-"));
const out = {};
const load = loadavg()[0];
const cpp = startServer(join(opts.build, "servers", "nubo-server"), [
  "service",
  "--port",
  "0",
  "--data",
  data,
]);
try {
  out.cpp = await run("nubo-server service", cpp);
} finally {
  cpp.child.kill("SIGTERM");
}
const sdk = startServer(process.execPath, [opts["sdk-server"], "0"]);
try {
  out.sdk = await run("MCP SDK TypeScript server", sdk);
} finally {
  sdk.child.kill("SIGTERM");
  rmSync(data, { recursive: true, force: true });
}
const ratio = (a, b) => (b ? +(a / b).toFixed(2) : null);
const table = [
  `| server (${sessions} sessions, ${seconds} s) | calls/s | median (ms) | p99 (ms) |`,
  "|---|---:|---:|---:|",
  ...[out.cpp, out.sdk].map(
    (r) => `| ${r.label} | ${r.calls_per_second} | ${r.median_ms} | ${r.p99_ms} |`,
  ),
  `| ratio (nubo / SDK) | ${ratio(out.cpp.calls_per_second, out.sdk.calls_per_second)}× | ${ratio(out.cpp.median_ms, out.sdk.median_ms)}× | ${ratio(out.cpp.p99_ms, out.sdk.p99_ms)}× |`,
].join("\n");
mkdirSync(results, { recursive: true });
writeFileSync(
  join(results, "server.json"),
  JSON.stringify(
    {
      when: new Date().toISOString(),
      sessions,
      seconds,
      load_average_at_start: +load.toFixed(2),
      cores: cpus().length,
      results: out,
      table,
    },
    null,
    2,
  ),
);
console.log(table);
console.log(
  `\nLoad generator on the same machine (${cpus().length} cores, load average ${load.toFixed(2)} at start).`,
);

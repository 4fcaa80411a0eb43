// `nubo-server service` beside the MCP SDK's TypeScript server, both answering the same tool call
// (auth_qr_poll for an unknown sign-in code): calls per second with N concurrent sessions, median
// and 99th-percentile latency. Each session initializes as an MCP client does, then calls the tool
// back to back over one keep-alive connection for the measured time (raw HTTP, so the load
// generator costs as little as possible and both servers meet the same client).
// Then the same load beside 100 clients that trickle their request heads (a byte every 3 s), and,
// for nubo alone, a flood of 70 chats while the language-model tool hangs: how long the chats wait
// for an answer, how many model runs start, how fast other calls are answered meanwhile, and how
// long SIGTERM takes to end the service.
// The servers take turns within each run (a fresh process each time, the order rotating from run
// to run), so a machine that is busy with other work weighs on all of them alike; each figure is
// the median of the runs with the lowest and highest beside it.
//
//   node server-bench.mjs --build DIR --sdk-server JS [--sessions 16] [--seconds 15] [--runs 3]
//                         [--baseline BIN] [--only calls]
//   --baseline BIN  another nubo-server binary (an older build) taking its turn beside the two
//   --only calls    the calls alone: neither the trickling clients nor the flood
import { spawn } from "node:child_process";
import {
  chmodSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  writeFileSync,
  mkdirSync,
} from "node:fs";
import http from "node:http";
import net from "node:net";
import { tmpdir, loadavg, cpus } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const opts = {
  sessions: 16,
  seconds: 15,
  runs: 3,
  build: "",
  "sdk-server": "",
  baseline: "",
  only: "",
};
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 2) opts[argv[i].replace(/^--/, "")] = argv[i + 1];
const sessions = Number(opts.sessions);
const seconds = Number(opts.seconds);
const runs = Math.max(1, Number(opts.runs));
const callsOnly = opts.only === "calls";
const here = dirname(fileURLToPath(import.meta.url));
const results = join(here, "..", "results");

function startServer(cmd, args, env = process.env) {
  const child = spawn(cmd, args, { stdio: ["ignore", "pipe", "pipe"], env });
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

const TIMEOUT_MS = 10_000;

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
    req.setTimeout(TIMEOUT_MS, () => req.destroy(new Error(`no answer in ${TIMEOUT_MS} ms`)));
    req.on("error", reject);
    req.end(data);
  });
}

async function session(port, deadline, latencies, startAt) {
  try {
    return await calls(port, deadline, latencies, startAt);
  } catch (e) {
    // A server that does not answer at all counts no calls (beside slow clients, that is a figure).
    await startAt;
    return 0;
  }
}

/** Opens an MCP session on `agent`; resolves with the raw answer (its headers carry the id). */
const initialize = (agent, port, name) =>
  post(agent, port, {
    jsonrpc: "2.0",
    id: 0,
    method: "initialize",
    params: {
      protocolVersion: "2025-06-18",
      capabilities: {},
      clientInfo: { name, version: "1" },
    },
  });

async function calls(port, deadline, latencies, startAt) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const init = await initialize(agent, port, "nubo-bench");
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

// CPU time (user + system, µs) the process has used so far, and its threads' context switches.
function usage(pid) {
  const f = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = f.slice(f.lastIndexOf(")") + 2).split(" ");
  const ticks = Number(fields[11]) + Number(fields[12]);
  let switches = 0;
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      const status = readFileSync(`/proc/${pid}/task/${task}/status`, "utf8");
      for (const m of status.matchAll(/ctxt_switches:\s+(\d+)/g)) switches += Number(m[1]);
    } catch {
      // the thread ended meanwhile
    }
  }
  return { cpu_us: (ticks * 1e6) / 100, switches };
}

async function run(label, server) {
  const port = await server.port;
  const pid = server.child.pid;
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
    const before = usage(pid);
    const t0 = Date.now();
    end = t0 + secs * 1000;
    release();
    const counts = await all;
    const elapsed = (Date.now() - t0) / 1000;
    const after = usage(pid);
    if (secs !== seconds) continue;
    latencies.sort((a, b) => a - b);
    const q = (p) =>
      latencies.length
        ? latencies[Math.min(latencies.length - 1, Math.floor(p * latencies.length))]
        : NaN;
    const total = counts.reduce((a, b) => a + b, 0);
    return {
      label,
      calls: total,
      calls_per_second: Math.round(total / elapsed),
      median_ms: +q(0.5).toFixed(3),
      p99_ms: +q(0.99).toFixed(3),
      // What each call costs the server itself, whatever else the machine is doing.
      cpu_us_per_call: total ? Math.round((after.cpu_us - before.cpu_us) / total) : NaN,
      switches_per_call: total ? +((after.switches - before.switches) / total).toFixed(2) : NaN,
    };
  }
}

// `n` connections that each send one byte of a request head every 3 s; `dropped()` counts those
// the server has closed.
async function trickle(port, n) {
  const sockets = [];
  let dropped = 0;
  for (let i = 0; i < n; i++) {
    const s = net.connect(port, "127.0.0.1");
    s.on("error", () => {});
    s.on("close", () => dropped++);
    s.write("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    sockets.push(s);
  }
  const timer = setInterval(() => sockets.forEach((s) => s.writable && s.write("a")), 3000);
  return {
    dropped: () => dropped,
    stop: () => (clearInterval(timer), sockets.forEach((s) => s.destroy())),
  };
}

async function beside_trickling(label, server) {
  const port = await server.port;
  const slow = await trickle(port, 100);
  try {
    const r = await run(`${label}, 100 trickling clients`, server);
    return { ...r, trickling_dropped: slow.dropped() };
  } finally {
    slow.stop();
  }
}

// Signs in by QR the way a user does (the confirmation page's "new_one" button): a token and pet.
async function signIn(agent, port, sid) {
  const text = (r) => JSON.parse(/data: (.*)/.exec(r.body)[1]).result.content[0].text;
  const call = async (name, args) =>
    JSON.parse(
      text(
        await post(
          agent,
          port,
          { jsonrpc: "2.0", id: 1, method: "tools/call", params: { name, arguments: args } },
          sid,
        ),
      ),
    );
  const qr = await call("auth_qr_create", {});
  const page = await fetch(`http://127.0.0.1:${port}/login/confirm?scene=${qr.scene_id}`);
  const html = await page.text();
  const form = [...html.matchAll(/<form method="post" action="([^"]+)">([\s\S]*?)<\/form>/g)].find(
    (f) => f[2].includes('value="new_one"'),
  );
  const fields = new URLSearchParams();
  for (const m of form[2].matchAll(/<input type="hidden" name="([^"]+)" value="([^"]*)">/g))
    fields.append(m[1], m[2].replace(/&amp;/g, "&"));
  await fetch(`http://127.0.0.1:${port}/login/confirm`, {
    method: "POST",
    headers: {
      "Content-Type": "application/x-www-form-urlencoded",
      Origin: `http://127.0.0.1:${port}`,
    },
    body: fields.toString(),
  });
  const done = await call("auth_qr_poll", { scene_id: qr.scene_id });
  return { token: done.token, pet: done.pets[0].id };
}

async function flood(build) {
  const bin = mkdtempSync(join(tmpdir(), "nubo-bench-llm-"));
  const dir = mkdtempSync(join(tmpdir(), "nubo-bench-flood-"));
  writeFileSync(
    join(bin, "claude"),
    '#!/bin/sh\necho $$ >> "$(dirname "$0")/starts"\nexec sleep 300\n',
  );
  chmodSync(join(bin, "claude"), 0o755);
  const server = startServer(
    join(build, "servers", "nubo-server"),
    ["service", "--port", "0", "--data", dir, "--llm", "claude"],
    { ...process.env, PATH: `${bin}:/usr/bin:/bin` },
  );
  const exited = new Promise((r) => server.child.on("exit", () => r(Date.now())));
  try {
    const port = await server.port;
    const agent = new http.Agent({ keepAlive: true, maxSockets: 100 });
    const init = await initialize(agent, port, "b");
    const sid = init.headers["mcp-session-id"];
    const { token, pet } = await signIn(agent, port, sid);
    const t0 = Date.now();
    const answered = [];
    for (let i = 0; i < 70; i++)
      post(
        agent,
        port,
        {
          jsonrpc: "2.0",
          id: 100 + i,
          method: "tools/call",
          params: {
            name: "pet_chat",
            arguments: { token, pet_id: pet, session_id: "f", message: `hi ${i}` },
          },
        },
        sid,
      ).then(
        () => answered.push(Date.now() - t0),
        () => {},
      );
    await new Promise((r) => setTimeout(r, 2000));
    // Other clients meanwhile, on connections of their own: a poll and the adoption page.
    const other = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const lat = [];
    for (let i = 0; i < 10; i++) {
      const a = Date.now();
      try {
        await post(other, port, { jsonrpc: "2.0", id: i, method: "ping" }, sid);
        const adopt = await fetch(`http://127.0.0.1:${port}/adopt`, {
          signal: AbortSignal.timeout(TIMEOUT_MS),
        });
        await adopt.text();
        lat.push(Date.now() - a);
      } catch {
        lat.push(TIMEOUT_MS);
      }
    }
    lat.sort((x, y) => x - y);
    const runs = readFileSync(join(bin, "starts"), "utf8").trim().split("\n").length;
    const term = Date.now();
    server.child.kill("SIGTERM");
    const end = await Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 70_000))]);
    agent.destroy();
    other.destroy();
    return {
      model_runs: runs,
      chats_answered_within_2s: answered.filter((ms) => ms <= 2000).length,
      other_calls_max_ms: lat[lat.length - 1],
      sigterm_exit_ms: end === null ? null : end - term,
    };
  } finally {
    server.child.kill("SIGKILL");
    rmSync(bin, { recursive: true, force: true });
    rmSync(dir, { recursive: true, force: true });
  }
}

function stopServer(server, signal = "SIGKILL") {
  if (server.child.exitCode !== null || server.child.signalCode !== null) return Promise.resolve();
  const gone = new Promise((r) => server.child.on("exit", r));
  server.child.kill(signal);
  return gone;
}

const load = loadavg()[0];
const contenders = [
  {
    key: "cpp",
    label: "nubo-server service",
    start: (data) =>
      startServer(join(opts.build, "servers", "nubo-server"), [
        "service",
        "--port",
        "0",
        "--data",
        data,
      ]),
  },
  ...(opts.baseline
    ? [
        {
          key: "base",
          label: "nubo-server service, baseline build",
          start: (data) => startServer(opts.baseline, ["service", "--port", "0", "--data", data]),
        },
      ]
    : []),
  {
    key: "sdk",
    label: "MCP SDK TypeScript server",
    start: () => startServer(process.execPath, [opts["sdk-server"], "0"]),
  },
];
const rounds = Object.fromEntries(contenders.map((c) => [c.key, { calls: [], slow: [] }]));
for (let r = 0; r < runs; r++) {
  const order = contenders.map((_, i) => contenders[(i + r) % contenders.length]);
  for (const c of order) {
    const data = mkdtempSync(join(tmpdir(), "nubo-bench-server-"));
    const server = c.start(data);
    try {
      rounds[c.key].calls.push(await run(c.label, server));
      if (!callsOnly) rounds[c.key].slow.push(await beside_trickling(c.label, server));
    } finally {
      await stopServer(server, c.key === "sdk" ? "SIGTERM" : "SIGKILL");
      rmSync(data, { recursive: true, force: true });
    }
  }
}
const flood_result = callsOnly ? null : await flood(opts.build);
const loadEnd = loadavg()[0];

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const round = (x) => (Math.abs(x) >= 100 ? Math.round(x) : +x.toFixed(2));
// The median of one figure over the runs, with the lowest and highest in parentheses.
const figure = (rs, key) => {
  const xs = rs.map((r) => r[key]);
  const m = round(median(xs));
  return xs.length > 1 ? `${m} (${round(Math.min(...xs))}–${round(Math.max(...xs))})` : `${m}`;
};
const summary = (rs, key) => ({
  median: median(rs.map((r) => r[key])),
  all: rs.map((r) => r[key]),
});
// Ratios are taken run by run, then their median (with the lowest and highest).
const ratio = (a, b, key) => {
  const rs = a.map((x, i) => x[key] / b[i][key]);
  const m = `${median(rs).toFixed(2)}×`;
  return rs.length > 1 ? `${m} (${Math.min(...rs).toFixed(2)}–${Math.max(...rs).toFixed(2)})` : m;
};
const row = (rs, label) =>
  `| ${label} | ${figure(rs, "calls_per_second")} | ${figure(rs, "median_ms")} | ${figure(rs, "p99_ms")} | ${figure(rs, "cpu_us_per_call")} | ${figure(rs, "switches_per_call")} |`;
const cpp = rounds.cpp.calls;
const sdk = rounds.sdk.calls;
const lines = [
  `| server (${sessions} sessions, ${seconds} s; median of ${runs} (lowest–highest)) | calls/s | median (ms) | p99 (ms) | server CPU per call (µs) | context switches per call |`,
  "|---|---:|---:|---:|---:|---:|",
  ...contenders.map((c) => row(rounds[c.key].calls, c.label)),
  `| ratio (nubo / SDK) | ${ratio(cpp, sdk, "calls_per_second")} | ${ratio(cpp, sdk, "median_ms")} | ${ratio(cpp, sdk, "p99_ms")} | ${ratio(cpp, sdk, "cpu_us_per_call")} | |`,
];
if (opts.baseline)
  lines.push(
    `| ratio (nubo / baseline build) | ${ratio(cpp, rounds.base.calls, "calls_per_second")} | ${ratio(cpp, rounds.base.calls, "median_ms")} | ${ratio(cpp, rounds.base.calls, "p99_ms")} | ${ratio(cpp, rounds.base.calls, "cpu_us_per_call")} | |`,
  );
if (!callsOnly) {
  lines.push(
    ...contenders.map((c) => {
      const rs = rounds[c.key].slow;
      const dropped = rs.map((r) => r.trickling_dropped);
      return row(rs, `${c.label}, 100 trickling clients (${median(dropped)} of 100 dropped)`);
    }),
    "",
    "| 70 chats while the model hangs (nubo-server service) | |",
    "|---|---:|",
    `| model runs started | ${flood_result.model_runs} |`,
    `| chats answered within 2 s (the rest wait for the model) | ${flood_result.chats_answered_within_2s} |`,
    `| slowest of 10 pings + /adopt meanwhile (ms) | ${flood_result.other_calls_max_ms} |`,
    `| SIGTERM to exit (ms) | ${flood_result.sigterm_exit_ms ?? "over 70000"} |`,
  );
}
const table = lines.join("\n");
mkdirSync(results, { recursive: true });
writeFileSync(
  join(results, "server.json"),
  JSON.stringify(
    {
      when: new Date().toISOString(),
      sessions,
      seconds,
      runs,
      load_average_at_start: +load.toFixed(2),
      load_average_at_end: +loadEnd.toFixed(2),
      cores: cpus().length,
      results: Object.fromEntries(
        contenders.map((c) => [
          c.key,
          {
            label: c.label,
            calls_per_second: summary(rounds[c.key].calls, "calls_per_second"),
            median_ms: summary(rounds[c.key].calls, "median_ms"),
            p99_ms: summary(rounds[c.key].calls, "p99_ms"),
            cpu_us_per_call: summary(rounds[c.key].calls, "cpu_us_per_call"),
            beside_trickling: rounds[c.key].slow,
          },
        ]),
      ),
      flood: flood_result,
      table,
    },
    null,
    2,
  ),
);
console.log(table);
console.log(
  `\nLoad generator on the same machine (${cpus().length} cores, load average ${load.toFixed(2)} at start, ${loadEnd.toFixed(2)} at the end).`,
);

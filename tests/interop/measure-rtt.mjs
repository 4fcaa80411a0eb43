// Round-trip time of one MCP tool call on loopback, with the official SDK client, against
// `nubo-server service`. Not a test: run it by hand and read the numbers.
//   NUBO_BUILD_DIR=build node tests/interop/measure-rtt.mjs [calls]
import { spawn } from "node:child_process";
import { setMaxListeners } from "node:events";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const calls = Number(process.argv[2] ?? 2000);
// The SDK client adds an abort listener per request to one long-lived signal; thousands of calls
// on one client would only print warnings about it.
setMaxListeners(0);
const data = mkdtempSync(join(tmpdir(), "nubo-rtt-"));
const child = spawn(
  join(process.env.NUBO_BUILD_DIR ?? "build", "servers", "nubo-server"),
  ["service", "--port", "0", "--data", data],
  { stdio: ["ignore", "pipe", "inherit"] },
);
const port = await new Promise((resolve, reject) => {
  let out = "";
  child.stdout.on("data", (d) => {
    out += d;
    const m = /127\.0\.0\.1:(\d+)/.exec(out);
    if (m) resolve(Number(m[1]));
  });
  child.on("exit", (c) => reject(new Error(`exited ${c}`)));
});

async function measure(label, fetchImpl, tool, args) {
  const client = new Client({ name: "rtt", version: "1" });
  await client.connect(
    new StreamableHTTPClientTransport(
      new URL(`http://127.0.0.1:${port}/mcp`),
      fetchImpl ? { fetch: fetchImpl } : {},
    ),
  );
  for (let i = 0; i < 200; i++) await client.callTool({ name: tool, arguments: args }); // warm-up
  const times = [];
  for (let i = 0; i < calls; i++) {
    const t0 = process.hrtime.bigint();
    await client.callTool({ name: tool, arguments: args });
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  times.sort((a, b) => a - b);
  const q = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))];
  console.log(
    `${label}: ${tool} x${calls}  median ${q(0.5).toFixed(3)} ms  p99 ${q(0.99).toFixed(3)} ms  max ${times.at(-1).toFixed(3)} ms`,
  );
  await client.close();
}

const buffered = async (input, init) => {
  if ((init?.method ?? "GET").toUpperCase() === "GET") return new Response(null, { status: 405 });
  const res = await fetch(input, init);
  const body = await res.arrayBuffer();
  return new Response([101, 204, 205, 304].includes(res.status) ? null : body, {
    status: res.status,
    headers: res.headers,
  });
};

try {
  await measure("streaming fetch", null, "auth_qr_poll", { scene_id: "nothing" });
  await measure("buffered fetch ", buffered, "auth_qr_poll", { scene_id: "nothing" });
} finally {
  child.kill("SIGTERM");
  rmSync(data, { recursive: true, force: true });
}

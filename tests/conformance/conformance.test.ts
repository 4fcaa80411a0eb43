// The official MCP conformance suite's server scenarios against the local pet service and the
// companion server. Scenarios that need the suite's own fixture tools, prompts or resources
// (tools-call-*, prompts-*, resources-read-*, completion, logging, sampling, elicitation) test a
// reference server's fixtures, not the protocol, and are not run.
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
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
  type RunningServer,
} from "../interop/helpers.js";

const here = import.meta.dirname;
const node22 = join(here, "node_modules", ".bin", "node");
const suite = join(
  here,
  "node_modules",
  "@modelcontextprotocol",
  "conformance",
  "dist",
  "index.js",
);

const SCENARIOS = [
  "server-initialize",
  "ping",
  "tools-list",
  "resources-list",
  "dns-rebinding-protection",
  "server-sse-multiple-streams",
];

function runScenario(url: string, scenario: string): { ok: boolean; output: string } {
  const r = spawnSync(node22, [suite, "server", "--url", url, "--scenario", scenario], {
    encoding: "utf8",
    timeout: 90_000,
  });
  // eslint-disable-next-line no-control-regex -- strips the ANSI colour codes of the suite's output
  const output = `${r.stdout}\n${r.stderr}`.replace(/\x1b\[[0-9;]*m/g, "");
  const passed = /Passed: (\d+)\/(\d+), 0 failed/.exec(output);
  return {
    ok: r.status === 0 && !!passed && passed[1] === passed[2] && Number(passed[2]) > 0,
    output,
  };
}

const servers: RunningServer[] = [];
const dirs: string[] = [];
let service: RunningServer;
let companion: RunningServer;

beforeAll(async () => {
  if (!existsSync(suite) || !existsSync(node22)) {
    const r = spawnSync("npm", ["ci", "--no-audit", "--no-fund"], {
      cwd: here,
      encoding: "utf8",
      timeout: 280_000,
    });
    if (r.status !== 0) throw new Error(`npm ci in ${here} failed:\n${r.stdout}\n${r.stderr}`);
  }
  service = await startService();
  servers.push(service);
  dirs.push(service.dataDir);
  const svc = await connect(service.mcpUrl);
  const signedIn = await signInByQr({ origin: service.origin, call: svc.call }, "new_one");
  await svc.close();
  const data = tempDir("nubo-conformance-companion-");
  dirs.push(data);
  companion = await startServer(
    companionArgs(
      { petId: signedIn.pets[0].id, token: signedIn.token, service: service.mcpUrl },
      data,
    ),
    data,
    15_000,
    { PATH: "/usr/bin:/bin" },
  );
  servers.push(companion);
});

afterAll(async () => {
  for (const s of servers.reverse()) await s.stop();
  for (const d of dirs) removeDir(d);
});

describe.each([
  ["the local pet service", () => service.mcpUrl],
  ["the companion server", () => companion.mcpUrl],
])("%s", (_name, url) => {
  it.each(SCENARIOS)("passes %s", (scenario) => {
    const { ok, output } = runScenario(url(), scenario);
    expect(ok, output).toBe(true);
  });
});

it("the suite can fail: a server that is not there does not pass", () => {
  expect(runScenario("http://127.0.0.1:1/mcp", "ping").ok).toBe(false);
});

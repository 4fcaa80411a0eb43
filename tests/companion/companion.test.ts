// The companion server of adopter mode, as a user meets it: signed in at the local pet service,
// started with `nubo-server start` (and through the @nubo/server package), spoken to by the
// official MCP SDK client the way the panel does, with fake "claude" and "ollama" programs on a
// temporary search path that record the arguments they were given.
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import {
  chmodSync,
  existsSync,
  readdirSync,
  readFileSync,
  symlinkSync,
  writeFileSync,
} from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  companionArgs,
  connect,
  removeDir,
  serverBinary,
  signInByQr,
  startService,
  tempDir,
  texts,
  waitFor,
  type Connected,
  type RunningServer,
} from "../interop/helpers.js";

const repo = join(import.meta.dirname, "..", "..");
const STATE = "pet://current/state";

interface Started {
  process: ChildProcess;
  port: number;
  mcpUrl: string;
  output: () => string;
  stop: () => Promise<number | null>;
}

// Starts a command and waits for the companion's "listening on http://127.0.0.1:PORT" line.
// `group`: in a process group of its own, which stop() signals as a whole, as a terminal's Ctrl+C
// does (npx itself does not pass signals on).
async function startListening(
  cmd: string,
  args: string[],
  env: NodeJS.ProcessEnv,
  group = false,
): Promise<Started> {
  const child = spawn(cmd, args, {
    stdio: ["ignore", "pipe", "pipe"],
    env,
    cwd: repo,
    detached: group,
  });
  let out = "";
  child.stdout!.on("data", (d) => (out += d.toString()));
  child.stderr!.on("data", (d) => (out += d.toString()));
  const exited = new Promise<number | null>((resolve) => child.on("exit", (code) => resolve(code)));
  const port = await waitFor(
    async () => {
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(out);
      if (m) return Number(m[1]);
      if (child.exitCode !== null) throw new Error(`exited with ${child.exitCode}:\n${out}`);
      return undefined;
    },
    `${cmd} ${args[0]} to listen`,
    20_000,
  ).catch((e) => {
    child.kill("SIGKILL");
    throw e;
  });
  return {
    process: child,
    port,
    mcpUrl: `http://127.0.0.1:${port}/mcp`,
    output: () => out,
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) {
        if (group) process.kill(-child.pid!, "SIGINT");
        else child.kill("SIGTERM");
      }
      return exited;
    },
  };
}

// The command lines of the processes in a process group.
function groupCommandLines(pgid: number): string[] {
  const lines: string[] = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[2]) === pgid)
        lines.push(readFileSync(`/proc/${entry}/cmdline`, "utf8").replace(/\0/g, " "));
    } catch {
      // gone meanwhile
    }
  }
  return lines;
}

// A fake language-model tool: records its arguments (NUL-separated) and answers by the mode file:
// two lines with a pause between them, a failure, or no answer at all.
function writeFakeTool(binDir: string, name: string, reply: string[]): void {
  const path = join(binDir, name);
  writeFileSync(
    path,
    `#!/bin/sh
d="$(dirname "$0")"
printf '%s\\0' "$@" > "$d/${name}.args"
mode=$(cat "$d/mode" 2>/dev/null)
case "$mode" in
  fail) echo "boom: model not loaded" >&2; exit 3;;
  hang) echo $$ > "$d/hang.pid"; exec sleep 60;;
esac
printf '%s\\n' '${reply[0]}'
sleep 0.3
printf '%s\\n' '${reply[1]}'
`,
  );
  chmodSync(path, 0o755);
}

function recordedArgs(binDir: string, name: string): string[] {
  const raw = readFileSync(join(binDir, `${name}.args`), "utf8");
  return raw.split("\0").slice(0, -1);
}

function alive(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

let service: RunningServer;
let svc: Connected;
let token: string;
let pet: { id: number; name: string };
let binDir: string;
const dirs: string[] = [];
const running: Started[] = [];

// The signed-in pet at the test's service, as a companion is started for it.
const ourPet = () => ({ petId: pet.id, token, service: service.mcpUrl });

async function startCompanion(
  extra: string[] = [],
  dataDir = tempDir("nubo-companion-"),
): Promise<Started> {
  dirs.push(dataDir);
  const c = await startListening(serverBinary(), companionArgs(ourPet(), dataDir, extra), {
    PATH: `${binDir}:/usr/bin:/bin`,
  });
  running.push(c);
  return c;
}

async function subscribed(url: string): Promise<Connected> {
  const c = await connect(url, "nubo-companion-test");
  const r = await c.call("pet_subscribe", { token, pet_id: pet.id });
  expect(r.isError ?? false, texts(r).join("")).toBe(false);
  return c;
}

async function readState(c: Connected): Promise<Record<string, unknown>> {
  const r = await c.client.readResource({ uri: STATE });
  return JSON.parse((r.contents[0] as { text: string }).text);
}

beforeAll(async () => {
  service = await startService();
  dirs.push(service.dataDir);
  svc = await connect(service.mcpUrl);
  const signedIn = await signInByQr({ origin: service.origin, call: svc.call }, "new_one");
  token = signedIn.token;
  pet = signedIn.pets[0];
  binDir = tempDir("nubo-fake-llm-");
  dirs.push(binDir);
  writeFakeTool(binDir, "claude", ["第一段", "第二段"]);
  writeFakeTool(binDir, "ollama", ["本地的", "羊驼"]);
});

afterAll(async () => {
  for (const c of running) await c.stop();
  await svc?.close();
  await service?.stop();
  for (const d of dirs) removeDir(d);
});

describe("command line", () => {
  it.each([
    [["--help"], 0],
    [[], 2],
    [["--pet-id", "1"], 2],
    [["--token", "t"], 2],
    [["--pet-id", "../../etc", "--token", "t"], 2],
    [["--pet-id", "1", "--token", "t", "--llm", "gpt"], 2],
    [["--pet-id", "1", "--token", "t", "--port", "70000"], 2],
    [["--pet-id", "1", "--token", "t", "--bogus", "x"], 2],
    [["--pet-id", "1", "--token"], 2],
  ])("start %j exits %i with the usage text", (args, code) => {
    const r = spawnSync(serverBinary(), ["start", ...args], { encoding: "utf8" });
    expect(r.status).toBe(code);
    expect(code === 0 ? r.stdout : r.stderr).toContain("Usage: nubo-server start [OPTIONS]");
  });

  it("refuses to start when the first fetch fails: service down or a token that does not own the pet", async () => {
    const data = tempDir("nubo-companion-");
    dirs.push(data);
    const wrongToken = spawnSync(
      serverBinary(),
      companionArgs({ ...ourPet(), token: "not-the-token" }, data),
      { encoding: "utf8" },
    );
    expect(wrongToken.status).toBe(1);
    expect(wrongToken.stderr).toContain(`cannot get pet ${pet.id}`);
    const down = spawnSync(
      serverBinary(),
      companionArgs({ ...ourPet(), service: "http://127.0.0.1:1/mcp" }, data),
      { encoding: "utf8" },
    );
    expect(down.status).toBe(1);
    expect(down.stderr).toContain("cannot get pet");
    expect(existsSync(join(data, "pet.json"))).toBe(false);
  });
});

describe("the companion with the Claude CLI", () => {
  let companion: Started;
  let c: Connected;
  let dataDir: string;

  beforeAll(async () => {
    dataDir = tempDir("nubo-companion-");
    companion = await startCompanion(["--llm-timeout", "2"], dataDir);
    c = await subscribed(companion.mcpUrl);
  });
  afterAll(async () => {
    await c?.close();
  });

  it("serves the pet fetched from the service, and keeps the token out of the listing and the cache", async () => {
    const state = await readState(c);
    expect(state).toMatchObject({ id: pet.id, name: pet.name, activity: "idle" });
    expect(companion.output()).toContain("claude");
    const cmdline = readFileSync(`/proc/${companion.process.pid}/cmdline`, "utf8");
    expect(cmdline).toContain("--token");
    expect(cmdline).not.toContain(token);
    const cache = readFileSync(join(dataDir, "pet.json"), "utf8");
    expect(JSON.parse(cache).state.name).toBe(pet.name);
    expect(cache).not.toContain(token);
  });

  it.each([
    ["a wrong token", () => ({ token: token + "x", pet_id: pet.id }), "token"],
    ["another pet", () => ({ token, pet_id: pet.id + 1000 }), "找不到"],
  ])("refuses %s on every tool with a JSON-RPC error", async (_what, args, text) => {
    // A tool result, even one marked as an error, would count as a successful subscription.
    for (const tool of ["pet_subscribe", "pet_chat", "pet_interact"]) {
      const call = c.call(tool, { session_id: "s", message: "hi", type: "poke", ...args() });
      await expect(call, tool).rejects.toThrow(/-32602/);
      await expect(call, tool).rejects.toThrow(text);
    }
  });

  it("hands the user's text to the tool as one argument, unchanged, running nothing", async () => {
    writeFileSync(join(binDir, "mode"), "ok");
    const marker = join(dataDir, "injected");
    const message = `it's "quoted"; touch ${marker} $(touch ${marker}) \`touch ${marker}\`\n&& rm -rf / | cat > ${marker} 'x`;
    const before = c.updates.length;
    const r = await c.call("pet_chat", { token, pet_id: pet.id, session_id: "conv-1", message });
    expect(r.isError ?? false).toBe(false);
    expect(texts(r)).toEqual(["第一段\n", "第二段"]);
    expect((r.structuredContent as { messages: unknown[] }).messages).toEqual(r.content);
    const args = recordedArgs(binDir, "claude");
    expect(args).toHaveLength(2);
    expect(args[0]).toBe("-p");
    expect(args[1].endsWith(message)).toBe(true);
    expect(args[1]).toContain(pet.name);
    expect(existsSync(marker)).toBe(false);
    // The pet talked while answering, and is idle again.
    expect(c.updates.slice(before).filter((u) => u.uri === STATE).length).toBeGreaterThan(0);
    expect((await readState(c)).activity).toBe("idle");
  });

  it("answers clearly when the tool fails", async () => {
    writeFileSync(join(binDir, "mode"), "fail");
    const r = await c.call("pet_chat", {
      token,
      pet_id: pet.id,
      session_id: "conv-1",
      message: "你好",
    });
    expect(texts(r)).toHaveLength(1);
    expect(texts(r)[0]).toMatch(/^本地模型暂时无法回复：claude 退出码 3.*boom: model not loaded/);
  });

  it("gives up on a tool that does not answer within the limit, and ends it", async () => {
    writeFileSync(join(binDir, "mode"), "hang");
    const started = Date.now();
    const r = await c.call("pet_chat", {
      token,
      pet_id: pet.id,
      session_id: "conv-1",
      message: "你在吗",
    });
    const took = Date.now() - started;
    expect(texts(r)).toHaveLength(1);
    expect(texts(r)[0]).toContain("没有在 2 秒内回答");
    expect(took).toBeLessThan(10_000);
    const pid = Number(readFileSync(join(binDir, "hang.pid"), "utf8"));
    await waitFor(async () => (alive(pid) ? undefined : true), "the hung tool to be ended");
    writeFileSync(join(binDir, "mode"), "ok");
  });

  it("a poke changes the state and notifies the session", async () => {
    const before = c.updates.length;
    const r = await c.call("pet_interact", { token, pet_id: pet.id, type: "poke" });
    expect(r.isError ?? false).toBe(false);
    expect(await readState(c)).toMatchObject({ mood: "happy", message: "嘿嘿，好痒～" });
    expect(c.updates.length).toBeGreaterThan(before);
  });

  it("reading the state before subscribing is refused", async () => {
    const fresh = await connect(companion.mcpUrl);
    await expect(fresh.client.readResource({ uri: STATE })).rejects.toThrow(/pet_subscribe/);
    await fresh.close();
  });
});

describe("choosing the tool", () => {
  it.each([
    [
      ["--llm", "ollama"],
      (reply: string[]) => expect(reply).toEqual(["本地的\n", "羊驼"]),
      "ollama",
    ],
    [
      ["--llm", "ollama", "--model", "llama3"],
      (reply: string[]) => expect(reply).toEqual(["本地的\n", "羊驼"]),
      "ollama",
    ],
    [
      ["--llm", "codex"],
      (reply: string[]) => expect(reply[0]).toContain("本地模型暂时无法回复：找不到 codex"),
      null,
    ],
  ])("start %j", async (extra, check, tool) => {
    writeFileSync(join(binDir, "mode"), "ok");
    const companion = await startCompanion(extra);
    const c = await subscribed(companion.mcpUrl);
    const r = await c.call("pet_chat", {
      token,
      pet_id: pet.id,
      session_id: "s",
      message: "早上好",
    });
    check(texts(r));
    if (tool === "ollama") {
      const args = recordedArgs(binDir, "ollama");
      expect(args.slice(0, 2)).toEqual(["run", extra.includes("--model") ? "llama3" : "qwen2.5"]);
      expect(args).toHaveLength(3);
      expect(args[2].endsWith("早上好")).toBe(true);
    }
    await c.close();
    await companion.stop();
  });
});

describe("the @nubo/server package", () => {
  it("starts the companion with npx, offline, from the cache after the service is gone", async () => {
    const dataDir = tempDir("nubo-companion-");
    const first = await startCompanion([], dataDir);
    await first.stop();
    await service.stop();

    // The package runs the repository's build/servers/nubo-server, else the one on PATH: a build
    // folder of another name is offered on PATH.
    const shim = tempDir("nubo-shim-");
    dirs.push(shim);
    symlinkSync(serverBinary(), join(shim, "nubo-server"));
    const env = {
      ...process.env,
      PATH: `${binDir}:${shim}:${process.env.PATH}`,
      npm_config_offline: "true",
    };
    const viaNpx = await startListening(
      "npx",
      ["--offline", "@nubo/server", ...companionArgs(ourPet(), dataDir)],
      env,
      true,
    );
    running.push(viaNpx);
    const c = await subscribed(viaNpx.mcpUrl);
    expect(await readState(c)).toMatchObject({ id: pet.id, name: pet.name });
    await c.close();
    // The package's command and the server keep the token out of their listings (npm's own
    // process is npm's matter).
    const ours = groupCommandLines(viaNpx.process.pid!).filter((l) =>
      /^(nubo-server|\/\S*nubo-server) /.test(l),
    );
    expect(ours).toHaveLength(2);
    for (const line of ours) expect(line).not.toContain(token);
    // Ctrl+C reaches the server, which stops listening.
    await viaNpx.stop();
    await waitFor(async () => {
      try {
        await fetch(viaNpx.mcpUrl, { method: "POST" });
        return undefined;
      } catch {
        return true;
      }
    }, "the companion to stop listening");
  });
});

// Child processes of the harness: started detached (own process group), output kept, and killed
// on teardown or when the test process ends. Only processes the harness started (and their
// descendants) are ever signalled.
import { execFile, spawn, type ChildProcess, type SpawnOptions } from "node:child_process";
import { readdirSync, readFileSync, readlinkSync } from "node:fs";
import { createServer } from "node:net";
import { waitFor } from "./wait";

export interface Exit {
  code: number | null;
  signal: NodeJS.Signals | null;
}

export interface Child {
  readonly name: string;
  readonly proc: ChildProcess;
  readonly pid: number;
  /** Everything the process wrote so far (stdout and stderr interleaved). */
  output(): string;
  readonly stdout: () => string;
  readonly stderr: () => string;
  /** Settles when the process has ended (it is reaped by us). */
  readonly exited: Promise<Exit>;
  /** SIGTERM to its process group, SIGKILL after `graceMs`; resolves when it has ended. */
  stop(graceMs?: number): Promise<Exit>;
}

const live = new Set<Child>();
const killLive = () => {
  for (const c of live) killGroup(c.pid, "SIGKILL");
};
process.on("exit", killLive);
// A test run that is stopped (Ctrl-C, a runner's timeout) must not leave programs behind: one
// left running would hold the program's instance port for every later run.
// (The test runner intercepts process.exit in its workers, so the worker ends itself by signal.)
for (const sig of ["SIGTERM", "SIGINT", "SIGHUP"] as const) {
  process.once(sig, () => {
    killLive();
    process.kill(process.pid, "SIGKILL");
  });
}

/**
 * The command line that runs `cmd args` so that it is killed when its parent dies, even by
 * SIGKILL (the kernel's parent-death signal): nothing the harness starts outlives it.
 */
export const dieWithParent = (cmd: string, args: string[]): [string, string[]] => [
  "/usr/bin/setpriv",
  ["--pdeathsig", "KILL", "--", cmd, ...args],
];

function killGroup(pid: number, signal: NodeJS.Signals) {
  try {
    process.kill(-pid, signal);
  } catch {
    try {
      process.kill(pid, signal);
    } catch {
      /* already gone */
    }
  }
}

/** Starts a program in its own process group, bound to die with this process; keeps its output. */
export function startChild(
  name: string,
  cmd: string,
  args: string[],
  opts: SpawnOptions = {},
): Child {
  const [file, argv] = dieWithParent(cmd, args);
  const proc = spawn(file, argv, { stdio: ["ignore", "pipe", "pipe"], ...opts, detached: true });
  if (proc.pid === undefined) throw new Error(`${name}: could not start ${cmd}`);
  let all = "";
  let out = "";
  let err = "";
  proc.stdout?.on("data", (d: Buffer) => ((out += d), (all += d)));
  proc.stderr?.on("data", (d: Buffer) => ((err += d), (all += d)));
  const exited = new Promise<Exit>((resolve) => {
    proc.on("exit", (code, signal) => resolve({ code, signal }));
    proc.on("error", () => resolve({ code: null, signal: null }));
  });
  const child: Child = {
    name,
    proc,
    pid: proc.pid,
    output: () => all,
    stdout: () => out,
    stderr: () => err,
    exited,
    async stop(graceMs = 3000) {
      if (proc.exitCode === null && proc.signalCode === null) {
        killGroup(proc.pid!, "SIGTERM");
        const timer = setTimeout(() => killGroup(proc.pid!, "SIGKILL"), graceMs);
        await exited;
        clearTimeout(timer);
      }
      // Whatever it left in its group (e.g. a web process) goes too.
      killGroup(proc.pid!, "SIGKILL");
      return exited;
    },
  };
  live.add(child);
  void exited.then(() => live.delete(child));
  return child;
}

/** Runs a short command to completion; rejects with its stderr when it fails. */
export function run(
  cmd: string,
  args: string[],
  opts: { env?: NodeJS.ProcessEnv; timeout?: number; encoding?: "utf8" | "buffer" } = {},
): Promise<string> {
  return new Promise((resolve, reject) => {
    execFile(
      cmd,
      args,
      { env: opts.env, timeout: opts.timeout ?? 15_000, maxBuffer: 64 << 20 },
      (error, stdout, stderr) => {
        if (error) reject(new Error(`${cmd} ${args.join(" ")}: ${error.message}\n${stderr}`));
        else resolve(stdout);
      },
    );
  });
}

/** Like run(), but gives stdout as bytes. */
export function runBytes(cmd: string, args: string[], env?: NodeJS.ProcessEnv): Promise<Buffer> {
  return new Promise((resolve, reject) => {
    execFile(
      cmd,
      args,
      { env, encoding: "buffer", timeout: 15_000, maxBuffer: 256 << 20 },
      (error, stdout, stderr) => {
        if (error)
          reject(new Error(`${cmd} ${args.join(" ")}: ${error.message}\n${stderr.toString()}`));
        else resolve(stdout);
      },
    );
  });
}

interface ProcStat {
  pid: number;
  ppid: number;
  state: string;
}

function stat(pid: number): ProcStat | null {
  try {
    const s = readFileSync(`/proc/${pid}/stat`, "utf8");
    // The command name is in parentheses and may itself contain spaces or parentheses.
    const rest = s.slice(s.lastIndexOf(")") + 2).split(" ");
    return { pid, state: rest[0], ppid: Number(rest[1]) };
  } catch {
    return null;
  }
}

/** All live descendants of `pid` (children, grandchildren, ...). */
export function descendants(pid: number): number[] {
  const byParent = new Map<number, number[]>();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const s = stat(Number(entry));
    if (!s || s.state === "Z") continue;
    const list = byParent.get(s.ppid) ?? [];
    list.push(s.pid);
    byParent.set(s.ppid, list);
  }
  const out: number[] = [];
  const todo = [pid];
  while (todo.length) {
    for (const c of byParent.get(todo.pop()!) ?? []) {
      out.push(c);
      todo.push(c);
    }
  }
  return out;
}

/**
 * True until the process has ended entirely. A killed multi-threaded process shows its main
 * thread as a zombie while other threads are still exiting and still hold its files (sockets
 * included), so it counts as ended only when no thread of it is left.
 */
export function isAlive(pid: number): boolean {
  const s = stat(pid);
  if (!s) return false;
  if (s.state !== "Z") return true;
  try {
    return readdirSync(`/proc/${pid}/task`).some(
      (t) => Number(t) !== pid && stat(Number(t))?.state !== "Z",
    );
  } catch {
    return false;
  }
}

export function exePath(pid: number): string | null {
  try {
    return readlinkSync(`/proc/${pid}/exe`);
  } catch {
    return null;
  }
}

/** Sends `signal` to each pid that still lives (they must be processes the harness started). */
export function signalAll(pids: number[], signal: NodeJS.Signals) {
  for (const p of pids) {
    try {
      process.kill(p, signal);
    } catch {
      /* gone */
    }
  }
}

/** Waits until none of `pids` is alive, at most `timeout`; whether they all ended. */
export async function endedByThemselves(pids: number[], timeout: number): Promise<boolean> {
  return waitFor(() => pids.every((p) => !isAlive(p)), { timeout }).then(
    () => true,
    () => false,
  );
}

/** Waits until none of `pids` is alive; SIGKILLs the rest after `timeout`. */
export async function waitGone(pids: number[], timeout = 5000): Promise<void> {
  if (await endedByThemselves(pids, timeout)) return;
  signalAll(pids, "SIGKILL");
  await waitFor(() => pids.every((p) => !isAlive(p)), {
    timeout: 5000,
    message: "killed processes to end",
  });
}

/** A TCP port that was free a moment ago on 127.0.0.1. */
export function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const addr = srv.address();
      srv.close(() =>
        typeof addr === "object" && addr ? resolve(addr.port) : reject(new Error("no port")),
      );
    });
  });
}

/** Reads the first line a child writes on the given stream (e.g. a display number, a bus address). */
export function firstLine(
  stream: NodeJS.ReadableStream,
  timeout = 10_000,
  what = "a line",
): Promise<string> {
  return new Promise((resolve, reject) => {
    let buf = "";
    const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), timeout);
    const onData = (d: Buffer) => {
      buf += d.toString();
      const nl = buf.indexOf("\n");
      if (nl >= 0) {
        clearTimeout(timer);
        stream.off("data", onData);
        resolve(buf.slice(0, nl).trim());
      }
    };
    stream.on("data", onData);
    stream.once("end", () => {
      clearTimeout(timer);
      reject(new Error(`stream ended before ${what}: ${buf}`));
    });
  });
}

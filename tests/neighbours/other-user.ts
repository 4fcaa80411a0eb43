// Another account of this machine, played by nobody through setpriv (util-linux, on every Debian
// system). Its programs are small Node scripts written to a folder nobody can read.
import { execFile, spawn, type ChildProcess } from "node:child_process";
import { chmodSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const canPlayAnotherUser = process.getuid?.() === 0;

const AS_NOBODY = ["--reuid=nobody", "--regid=nogroup", "--clear-groups"];

let scripts: string | undefined;
function script(name: string, text: string): string {
  if (!scripts) {
    scripts = mkdtempSync(join(tmpdir(), "nubo-other-user-"));
    chmodSync(scripts, 0o755);
  }
  const path = join(scripts, name);
  writeFileSync(path, text, { mode: 0o644 });
  return path;
}

/** What the other user's client saw: the bytes it got, and whether the server closed on it. */
export interface Seen {
  got: string;
  closed: boolean;
  error?: string;
}

const CLIENT = `
const net = require("node:net");
const [port, payload] = process.argv.slice(2);
let got = "";
const s = net.connect(Number(port), "127.0.0.1", () => s.write(payload));
const done = (closed, error) => {
  process.stdout.write(JSON.stringify({ got, closed, error }));
  process.exit(0);
};
s.on("data", (d) => (got += d.toString("latin1")));
s.on("close", () => done(true));
s.on("error", (e) => done(true, e.code));
// Only a bound for a server that never closes: such a server fails the test.
setTimeout(() => done(false), 8000);
`;

/** Connects to 127.0.0.1:`port` as nobody, sends `payload`, and reports what came back. */
export function clientAsNobody(port: number, payload: string): Promise<Seen> {
  const path = script("client.cjs", CLIENT);
  return new Promise((resolve, reject) =>
    execFile(
      "setpriv",
      [...AS_NOBODY, process.execPath, path, String(port), payload],
      (error, stdout, stderr) =>
        error ? reject(new Error(`${error.message}\n${stderr}`)) : resolve(JSON.parse(stdout)),
    ),
  );
}

const LISTENER = `
const net = require("node:net");
const port = Number(process.argv[2]);
let bytes = 0;
const server = net.createServer((c) => c.on("data", (d) => (bytes += d.length)));
server.on("error", (e) => (process.stdout.write("error " + e.code + "\\n"), process.exit(1)));
server.listen(port, "127.0.0.1", () => process.stdout.write("listening\\n"));
process.stdin.on("end", () => (process.stdout.write("bytes " + bytes + "\\n"), process.exit(0)));
process.stdin.resume();
`;

/** A program of nobody listening on 127.0.0.1:`port` and counting the bytes it is sent. */
export interface Squatter {
  /** Ends it and answers the number of bytes it received. */
  stop(): Promise<number>;
}

export async function squatAsNobody(port: number): Promise<Squatter> {
  const path = script("listener.cjs", LISTENER);
  const child: ChildProcess = spawn(
    "setpriv",
    [...AS_NOBODY, process.execPath, path, String(port)],
    {
      stdio: ["pipe", "pipe", "inherit"],
    },
  );
  let out = "";
  child.stdout!.on("data", (d) => (out += d.toString()));
  await new Promise<void>((resolve, reject) => {
    const check = () => {
      if (out.includes("listening")) resolve();
      else if (out.includes("error")) reject(new Error(`nobody cannot listen on ${port}: ${out}`));
    };
    child.stdout!.on("data", check);
    child.once("exit", () => reject(new Error(`the listener ended: ${out}`)));
  });
  return {
    stop: () =>
      new Promise((resolve) => {
        child.once("exit", () => resolve(Number(/bytes (\d+)/.exec(out)?.[1] ?? "-1")));
        child.stdin!.end();
      }),
  };
}

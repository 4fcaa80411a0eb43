// The program's instance port (127.0.0.1:59421) is fixed, so no two runs of the real program may
// overlap, in this test process or any other (other suites, benchmarks, developers' runs). The
// lock is the same one `flock /tmp/nubo-e2e.lock CMD` takes: a child `flock` process holds it
// while its stdin stays open, so it is released even if this process dies. Within this process
// the lock is counted (a restart or a second-instance check nests inside a running program).
import { spawn, type ChildProcess } from "node:child_process";
import { dieWithParent, firstLine } from "./proc";

export const LOCK_FILE = "/tmp/nubo-e2e.lock";

let holder: ChildProcess | null = null;
let pending: Promise<void> | null = null;
let count = 0;

/** Takes the global program lock (waiting up to `timeout` ms); returns the release function. */
export async function acquireProgramLock(timeout = 240_000): Promise<() => void> {
  if (count === 0) {
    pending ??= (async () => {
      const [cmd, args] = dieWithParent("flock", [
        "--exclusive",
        "--timeout",
        String(Math.ceil(timeout / 1000)),
        LOCK_FILE,
        ...["sh", "-c", "echo locked; read _"],
      ]);
      const child = spawn(cmd, args, { stdio: ["pipe", "pipe", "pipe"] });
      child.on("exit", () => {
        if (holder === child) holder = null;
      });
      try {
        const line = await firstLine(child.stdout!, timeout + 5000, `the lock ${LOCK_FILE}`);
        if (line !== "locked") throw new Error(`unexpected output from flock: ${line}`);
      } catch (e) {
        child.kill("SIGKILL");
        throw new Error(
          `could not take ${LOCK_FILE} (another run of the program holds it?): ${(e as Error).message}`,
        );
      }
      holder = child;
    })().finally(() => (pending = null));
    await pending;
  }
  count++;
  let released = false;
  return () => {
    if (released) return;
    released = true;
    if (--count === 0 && holder) {
      holder.stdin?.end(); // `read` sees end of input, the shell and flock end, the lock is free
      holder = null;
    }
  };
}

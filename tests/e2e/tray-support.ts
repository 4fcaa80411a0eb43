// The stand-in StatusNotifierWatcher of the end-to-end tests (tests/tray/mock_sni_watcher): it
// takes the watcher's name on a display's session bus, receives the program's status-bar item and
// reads and clicks its menu over com.canonical.dbusmenu, as a status bar would.
import { join } from "node:path";
import { buildDir, waitFor, type Display } from "./harness";
import { requireFile } from "./harness/paths";
import { startChild, type Child } from "./harness/proc";

const watcherBin = join(buildDir, "tests", "tray", "mock_sni_watcher");

export interface TrayItem {
  service: string;
  path: string;
  id: string;
  iconName: string;
  iconThemePath: string;
  menuPath: string;
  menu: { id: number; label: string; enabled: boolean; visible: boolean }[];
}

/** The watcher process: commands on its stdin, one answer line each on its stdout. */
export class Watcher {
  private constructor(private readonly child: Child) {}

  static async start(display: Display): Promise<Watcher> {
    const child = startChild("mock_sni_watcher", requireFile(watcherBin, "mock_sni_watcher"), [], {
      stdio: ["pipe", "pipe", "pipe"],
      env: { PATH: process.env.PATH ?? "/usr/bin:/bin", ...display.env },
    });
    const w = new Watcher(child);
    await waitFor(() => w.lines().includes("ready"), {
      message: "the watcher to own its bus name",
    });
    return w;
  }

  lines(): string[] {
    return this.child.stdout().split("\n").filter(Boolean);
  }

  items(): TrayItem[] {
    return this.lines()
      .filter((l) => l.startsWith("item "))
      .map((l) => JSON.parse(l.slice(5)) as TrayItem);
  }

  /** Sends a command and waits for its answer line, which must not be an error. */
  async send(command: string): Promise<string> {
    const before = this.lines().length;
    this.child.proc.stdin!.write(command + "\n");
    const answer = await waitFor(() => this.lines()[before], {
      message: `the watcher to answer "${command}"`,
    });
    if (answer.startsWith("error")) throw new Error(`watcher: ${answer}`);
    return answer;
  }

  stop() {
    return this.child.stop(2000);
  }
}

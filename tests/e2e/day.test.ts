// A whole day with the pet, shortened: the service forgets client sessions that rest (here after a
// few seconds instead of half an hour), as it does with a panel closed over lunch. The panel shown
// again must be current at once, follow later changes, and hold one session, not a new one a tick.
import { spawn } from "node:child_process";
import { join } from "node:path";
import { describe, expect, test } from "vitest";
import { startNubo, waitFor, type NuboApp } from "./harness";
import { clickPanel, openPanel, panelFile, serviceIsLocal, signIn } from "./panel-support";

const f = panelFile();
// Longer than the pet page's 5 s ticks, so only the hidden panel's session rests past it.
const IDLE_SECONDS = 8;

function sql(dataDir: string, statement: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const p = spawn("sqlite3", [join(dataDir, "nubo-service.db"), statement], {
      stdio: ["ignore", "ignore", "pipe"],
    });
    let err = "";
    p.stderr.on("data", (d) => (err += d));
    p.on("exit", (code) => (code === 0 ? resolve() : reject(new Error(`sqlite3: ${err}`))));
  });
}

/** The service's log lines of client sessions opened and ended, from `from` (an output offset). */
function sessionLines(output: string, from = 0) {
  const lines = output.slice(from).split("\n");
  return {
    opened: lines.filter((l) => l.includes("client session opened")).length,
    ended: lines.filter((l) => l.includes("client session ended")).length,
  };
}

const chatName = (app: NuboApp) =>
  app.panel.exec(() => document.querySelector(".np-chat-name")?.textContent ?? null);

describe.skipIf(!serviceIsLocal)("a whole day", () => {
  test("the panel shown after resting past the service's session expiry is current and stays on one session", async () => {
    const service = await f.startService({ sessionIdleSeconds: IDLE_SECONDS });
    const app = await startNubo(f.display, { name: "day-rest" });
    const binding = await signIn(app, f.display);
    const petId = Number(binding.active_pet_id);
    const rename = (name: string) =>
      sql(service.dataDir, `UPDATE pets SET name='${name}' WHERE id=${petId}`);

    await clickPanel(app, f.display, 'button[title="收起面板"]');
    await waitFor(async () => !(await app.window("panel"))?.mapped, {
      message: "the panel to hide",
    });
    // The panel rests until the service has forgotten its session.
    const hiddenAt = service.output().length;
    await waitFor(() => sessionLines(service.output(), hiddenAt).ended >= 1, {
      timeout: 60_000,
      message: "the service to forget the resting panel's session",
    });
    await rename("午后的水母");

    const shownAt = service.output().length;
    await openPanel(app, f.display);
    await waitFor(async () => (await chatName(app)) === "午后的水母", {
      timeout: 15_000,
      message: "the panel shown again to show the pet's current name",
    });
    // Later changes keep arriving, each after at least one more refresh of the panel.
    for (const name of ["傍晚的水母", "夜里的水母", "清晨的水母"]) {
      await rename(name);
      await waitFor(async () => (await chatName(app)) === name, {
        timeout: 15_000,
        message: `the panel to follow the pet's new name ${name}`,
      });
    }
    // One new session for the panel (the pet window's own may have been renewed once too), not
    // one more with every tick.
    expect(sessionLines(service.output(), shownAt).opened).toBeLessThanOrEqual(2);
    expect(await app.panel.exec(() => localStorage.getItem("nubo_binding"))).toContain(
      "清晨的水母",
    );
  });
});

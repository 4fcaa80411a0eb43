// What the user waits for at start comes first: the pet's page loads alone, the panel's page only
// after the jellyfish's first frame; and the panel still answers a click as early as a user can
// make one.
import { readFileSync } from "node:fs";
import { expect, test } from "vitest";
import { displayFile, startNubo, waitFor } from "./harness";
import { petWindow } from "./pet-support";

const f = displayFile();

/** How long the process has run, from the kernel's own record of its start. */
function ageMs(pid: number): number {
  const uptime = Number(readFileSync("/proc/uptime", "utf8").split(" ")[0]);
  // The fields after the command name (which may hold spaces) start at the state, field 3.
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  const startTicks = Number(fields[22 - 3]);
  return uptime * 1000 - startTicks * 10; // USER_HZ is 100 on Linux
}

test("the panel's page starts loading only after the pet page has painted", async () => {
  const app = await startNubo(f.display);
  const petPainted = await waitFor(
    () =>
      app.pet.exec(() => {
        const paint = performance
          .getEntriesByType("paint")
          .find((e) => e.name === "first-contentful-paint");
        return paint ? performance.timeOrigin + paint.startTime : null;
      }),
    { message: "the pet page's first paint" },
  );
  const panelStarted = await app.panel.exec(() => performance.timeOrigin);
  expect(panelStarted).toBeGreaterThan(petPainted);
});

test("a click on the pet a second after start shows the panel, painted", async () => {
  // The shipped program, started as a user starts it.
  const app = await startNubo(f.display, { automation: false });
  const pet = await petWindow(app);
  await waitFor(() => ageMs(app.pid) >= 1000, { message: "a second since start" });
  await f.display.pointer.click(
    pet.x + Math.round(pet.width / 2),
    pet.y + Math.round(pet.height / 2),
  );

  const panel = await waitFor(
    async () => {
      const w = await app.window("panel");
      return w?.mapped ? w : undefined;
    },
    { message: "the panel to show after the click" },
  );
  const region = { x: panel.x, y: panel.y, width: panel.width, height: panel.height };
  // Painted: the panel's white, and dark text on it (a view whose page has not loaded shows
  // neither).
  await waitFor(
    async () => {
      const px = await f.display.grab(region);
      return (
        px.count(([r, g, b]) => r + g + b === 765) > 20000 &&
        px.count(([r, g, b]) => r + g + b < 200) > 50
      );
    },
    { timeout: 30_000, message: "the panel to be painted" },
  );
  await app.screenshot("start-order-first-click.png", region);
});

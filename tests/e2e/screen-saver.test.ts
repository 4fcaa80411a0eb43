// The pet rests while nobody can see the screen: a stand-in screen saver on the display's session
// bus (tests/screensaver/mock_screensaver) blanks and unblanks, and a stand-in logind on a private
// system bus (tests/screensaver/mock_logind) locks and unlocks the session; the pet page's
// animation frames stop and start again with each.
import { join } from "node:path";
import { expect, test } from "vitest";
import { buildDir, displayFile, startNubo, waitFor, type NuboApp } from "./harness";
import { requireFile } from "./harness/paths";
import { startChild, type Child } from "./harness/proc";

const standInDir = join(buildDir, "tests", "screensaver");

const f = displayFile();

const lines = (child: Child) => child.stdout().split("\n").filter(Boolean);

/** A stand-in of tests/screensaver, driven by one command line at a time. */
async function startStandIn(name: string, env: Record<string, string>) {
  const child = startChild(name, requireFile(join(standInDir, name), name), [], {
    stdio: ["pipe", "pipe", "pipe"],
    env: { PATH: process.env.PATH ?? "/usr/bin:/bin", ...env },
  });
  f.cleanups.push(() => child.stop(2000));
  await waitFor(() => lines(child).includes("ready"), { message: `${name} to own its name` });
  return {
    lines: () => lines(child),
    /** Sends a command and checks the stand-in's answer. */
    async send(command: string, answer: string): Promise<void> {
      const before = lines(child).length;
      child.proc.stdin!.write(command + "\n");
      await waitFor(
        () =>
          lines(child)
            .slice(before)
            .find((l) => l !== "hint read"),
        {
          message: `${name} to answer "${command}"`,
        },
      ).then((line) => expect(line).toBe(answer));
    },
  };
}

/** A private bus the program takes for the system bus, as GIO does from DBUS_SYSTEM_BUS_ADDRESS. */
async function startSystemBus(): Promise<string> {
  const bus = startChild("dbus-daemon", "dbus-daemon", [
    "--session",
    "--nofork",
    "--nopidfile",
    "--print-address=1",
  ]);
  f.cleanups.push(() => bus.stop(2000));
  return waitFor(() => lines(bus)[0], { message: "the private system bus's address" });
}

/** Counts every animation frame the pet page runs from now on. */
async function countFrames(app: NuboApp): Promise<void> {
  await app.pet.exec(() => {
    const w = window as unknown as { __frames: number };
    w.__frames = 0;
    const request = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (cb) =>
      request((t) => {
        w.__frames++;
        cb(t);
      });
    return true;
  });
}

const frames = (app: NuboApp) =>
  app.pet.exec(() => (window as unknown as { __frames: number }).__frames);

/** Waits until the counter has stood still across two reads half a second apart. */
async function framesStop(app: NuboApp): Promise<number> {
  let last = -1;
  let lastAt = 0;
  return waitFor(
    async () => {
      const n = await frames(app);
      const now = Date.now();
      if (n !== last) {
        last = n;
        lastAt = now;
        return undefined;
      }
      return now - lastAt >= 500 ? n : undefined;
    },
    { timeout: 10_000, message: "the pet's frames to stop" },
  );
}

/** Covers the screen with `cover`, checks that the frames stop and stay stopped, uncovers it. */
async function restsWhileCovered(
  app: NuboApp,
  cover: () => Promise<void>,
  uncover: () => Promise<void>,
) {
  await cover();
  const stopped = await framesStop(app);
  // Still stopped a while later: nothing runs behind a covered screen.
  await expect(
    waitFor(async () => (await frames(app)) !== stopped, {
      timeout: 1500,
      message: "a frame behind the covered screen",
    }),
  ).rejects.toThrow(/timed out/);
  await uncover();
  await waitFor(async () => (await frames(app)) >= stopped + 10, {
    message: "the pet to animate again",
  });
}

test("blanking the screen stops the pet's frames; unblanking starts them again", async () => {
  const saver = await startStandIn("mock_screensaver", f.display.env);
  const app = await startNubo(f.display);
  await countFrames(app);
  await waitFor(async () => (await frames(app)) >= 10, { message: "the pet to animate" });
  await restsWhileCovered(
    app,
    () => saver.send("on", "active true"),
    () => saver.send("off", "active false"),
  );
});

test("a session locked in logind stops the pet's frames, by its signals and by its hint", async () => {
  const system = { DBUS_SYSTEM_BUS_ADDRESS: await startSystemBus() };
  const logind = await startStandIn("mock_logind", system);
  const app = await startNubo(f.display, { env: system });
  // The program has found its session and subscribed once it reads the hint.
  await waitFor(() => logind.lines().includes("hint read"), {
    message: "the program to read the session's lock",
  });
  await countFrames(app);
  await waitFor(async () => (await frames(app)) >= 10, { message: "the pet to animate" });
  await restsWhileCovered(
    app,
    () => logind.send("lock", "lock"),
    () => logind.send("unlock", "unlock"),
  );
  await restsWhileCovered(
    app,
    () => logind.send("hint true", "hint true"),
    () => logind.send("hint false", "hint false"),
  );
});

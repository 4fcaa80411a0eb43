// The pet rests while nobody can see the screen: a stand-in screen saver on the display's session
// bus (tests/screensaver/mock_screensaver) blanks and unblanks, and the pet page's animation frames
// stop and start again with it.
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, expect, test } from "vitest";
import {
  buildDir,
  startDisplay,
  startNubo,
  stopAllNubo,
  waitFor,
  type Display,
  type NuboApp,
} from "./harness";
import { requireFile } from "./harness/paths";
import { startChild, type Child } from "./harness/proc";

const saverBin = join(buildDir, "tests", "screensaver", "mock_screensaver");

let display: Display;
let saver: Child | undefined;
beforeAll(async () => {
  display = await startDisplay();
});
afterEach(async () => {
  await stopAllNubo();
  await saver?.stop(2000);
  saver = undefined;
});
afterAll(() => display?.stop());

function saverLines(): string[] {
  return saver!.stdout().split("\n").filter(Boolean);
}

async function startSaver(): Promise<void> {
  saver = startChild("mock_screensaver", requireFile(saverBin, "mock_screensaver"), [], {
    stdio: ["pipe", "pipe", "pipe"],
    env: { PATH: process.env.PATH ?? "/usr/bin:/bin", ...display.env },
  });
  await waitFor(() => saverLines().includes("ready"), { message: "the screen saver's bus name" });
}

async function setSaver(on: boolean): Promise<void> {
  const before = saverLines().length;
  saver!.proc.stdin!.write((on ? "on" : "off") + "\n");
  const answer = await waitFor(() => saverLines()[before], { message: "the screen saver" });
  expect(answer).toBe(on ? "active true" : "active false");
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

test("blanking the screen stops the pet's frames; unblanking starts them again", async () => {
  await startSaver();
  const app = await startNubo(display);
  await countFrames(app);
  await waitFor(async () => (await frames(app)) >= 10, { message: "the pet to animate" });

  await setSaver(true);
  const stopped = await framesStop(app);
  // Still stopped a while later: nothing runs behind a blanked screen.
  await expect(
    waitFor(async () => (await frames(app)) !== stopped, {
      timeout: 1500,
      message: "a frame behind the blanked screen",
    }),
  ).rejects.toThrow(/timed out/);

  await setSaver(false);
  await waitFor(async () => (await frames(app)) >= stopped + 10, {
    message: "the pet to animate again",
  });
});

// The embeddable pet page as a host site meets it: Debian's Chromium loads a host page from one
// loopback origin, which frames /embed/nubo/ served by `nubo-server service` on another, and talks
// to it with window messages.
import { mkdirSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { join } from "node:path";
import {
  chromium,
  type Browser,
  type BrowserContext,
  type Frame,
  type Page,
} from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test } from "vitest";
import { removeDir, startService, waitFor, type RunningServer } from "../interop/helpers";

const CHANNEL = "nubo.pet-canvas/v1";
const DEFAULTS = {
  activity: "idle",
  mood: "neutral",
  accentColor: "#a7f4cf",
  scale: 1,
  soundEnabled: true,
  ambientParticles: true,
  label: "",
};

type Message = {
  channel?: string;
  type?: string;
  state?: Record<string, unknown>;
  [k: string]: unknown;
};

const artefacts = join(process.env.NUBO_BUILD_DIR ?? "build", "test-artifacts", "embed");

// The host keeps every message that comes from its frame, and sends what the test asks for.
const HOST_PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>host</title>
<style>
  body { margin: 0; height: 100vh; display: flex; align-items: center; justify-content: center;
         background: linear-gradient(135deg, #0b2540, #2a5d7c); font-family: sans-serif; color: #dfefff; }
  .card { padding: 16px 24px; border-radius: 18px; background: #ffffff14; text-align: center; }
  iframe { width: 420px; height: 520px; border: 0; background: transparent; display: block; }
</style></head>
<body><div class="card"><p>host page</p><iframe id="pet" allowtransparency="true"></iframe></div>
<script>
  window.__got = [];
  const frame = document.getElementById("pet");
  addEventListener("message", (e) => { if (e.source === frame.contentWindow) window.__got.push(e.data); });
  window.__send = (m) => frame.contentWindow.postMessage(m, "*");
  frame.src = new URLSearchParams(location.search).get("src");
</script></body></html>`;

// Counts the sounds a page starts: every bubble sound makes oscillators.
const COUNT_SOUNDS = () => {
  const w = window as unknown as { __oscillators: number };
  w.__oscillators = 0;
  const make = AudioContext.prototype.createOscillator;
  AudioContext.prototype.createOscillator = function (this: AudioContext) {
    w.__oscillators++;
    return make.call(this);
  };
};

let service: RunningServer;
let host: Server;
let hostOrigin: string;
let browser: Browser;
let context: BrowserContext;
let page: Page;

beforeAll(async () => {
  mkdirSync(artefacts, { recursive: true });
  service = await startService();
  host = createServer((_req, res) => {
    res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    res.end(HOST_PAGE);
  });
  await new Promise<void>((resolve) => host.listen(0, "127.0.0.1", resolve));
  hostOrigin = `http://127.0.0.1:${(host.address() as AddressInfo).port}`;
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--no-first-run",
      "--disable-sync",
    ],
  });
});

afterAll(async () => {
  await browser?.close();
  await new Promise((resolve) => host?.close(resolve));
  await service?.stop();
  if (service) removeDir(service.dataDir);
});

beforeEach(async () => {
  context = await browser.newContext({ viewport: { width: 640, height: 640 } });
  await context.addInitScript(COUNT_SOUNDS);
  page = await context.newPage();
});

afterEach(async () => {
  await context?.close();
});

/** Opens the host page framing the pet with `query`; resolves once the pet's first message came. */
async function openHost(query = ""): Promise<Frame> {
  const src = `${service.origin}/embed/nubo/${query}`;
  await page.goto(`${hostOrigin}/?src=${encodeURIComponent(src)}`);
  await waitFor(
    async () => ((await got()).length > 0 ? true : undefined),
    "the pet's first message",
  );
  const frame = page.frames().find((f) => f.url().startsWith(service.origin));
  expect(frame, "the framed pet page").toBeDefined();
  return frame!;
}

const got = (): Promise<Message[]> =>
  page.evaluate(() => (window as unknown as { __got: Message[] }).__got);
const send = (m: unknown) =>
  page.evaluate((msg) => (window as unknown as { __send: (x: unknown) => void }).__send(msg), m);

/**
 * Sends `m`, then an identify and an empty patch as a marker, and resolves with what arrived after
 * `m` was sent up to the marker's two replies ("pet:ready", "pet:state"). Replies come in order and
 * no single message has two, so anything `m` caused is in the result.
 */
async function exchange(m: unknown): Promise<Message[]> {
  const before = (await got()).length;
  await send(m);
  await send({ channel: CHANNEL, type: "pet:identify" });
  await send({ channel: CHANNEL, type: "pet:patch-state", patch: {} });
  const all = await waitFor(async () => {
    const list = (await got()).slice(before);
    const n = list.length;
    return n >= 2 && list[n - 2].type === "pet:ready" && list[n - 1].type === "pet:state"
      ? list
      : undefined;
  }, "the marker's replies");
  return all.slice(0, -2);
}

async function buttonBox(frame: Frame): Promise<{ width: number; height: number }> {
  const box = await frame.locator('button[aria-label="与浮灵互动"]').boundingBox();
  return { width: Math.round(box!.width), height: Math.round(box!.height) };
}

/** Pixels of the pet's canvas that are not fully transparent. */
const drawnPixels = (frame: Frame) =>
  frame.evaluate(() => {
    const c = document.querySelector("canvas")!;
    const data = c.getContext("2d")!.getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 3; i < data.length; i += 4) if (data[i] > 0) n++;
    return n;
  });

const oscillators = (frame: Frame) =>
  frame.evaluate(() => (window as unknown as { __oscillators: number }).__oscillators);

describe("framed by a host page on another origin", () => {
  test("says ready at load and once per identify, with the manifest and the state", async () => {
    await openHost("?label=%E6%B5%AE%E7%81%B5");
    const [ready] = await got();
    expect(Object.keys(ready)).toEqual(["channel", "type", "manifest", "state"]);
    expect(ready).toMatchObject({
      channel: CHANNEL,
      type: "pet:ready",
      state: { ...DEFAULTS, label: "浮灵" },
    });
    expect(ready.manifest).toMatchObject({
      id: "nubo.pet.canvas",
      entryPath: "/embed/nubo/",
      protocolVersion: 1,
    });
    expect(await exchange({ channel: CHANNEL, type: "pet:identify" })).toEqual([ready]);
    expect((await exchange({ channel: CHANNEL, type: "pet:identify" })).map((m) => m.type)).toEqual(
      ["pet:ready"],
    );
  });

  test("set-state with only mood puts every other field back to its default", async () => {
    const frame = await openHost("?activity=walk&scale=1.5");
    await exchange({
      channel: CHANNEL,
      type: "pet:patch-state",
      patch: { label: "tag", soundEnabled: false },
    });
    const replies = await exchange({
      channel: CHANNEL,
      type: "pet:set-state",
      state: { mood: "happy" },
    });
    expect(replies).toEqual([
      { channel: CHANNEL, type: "pet:state", state: { ...DEFAULTS, mood: "happy" } },
    ]);
    expect(Object.keys(replies[0].state!)).toEqual(Object.keys(DEFAULTS));
    expect(await buttonBox(frame)).toEqual({ width: 150, height: 184 });
  });

  test.each([
    ["a patch with scale 5", "", { scale: 5 }, 2.4, { width: 360, height: 442 }],
    ["a query with scale 0.6", "?scale=0.6", null, 0.6, { width: 90, height: 110 }],
  ])("%s sizes the button", async (_name, query, patch, scale, size) => {
    const frame = await openHost(query);
    if (patch) {
      const [reply] = await exchange({ channel: CHANNEL, type: "pet:patch-state", patch });
      expect(reply.state!.scale).toBe(scale);
    } else {
      expect((await got())[0].state!.scale).toBe(scale);
    }
    expect(await buttonBox(frame)).toEqual(size);
    // The jellyfish scales with the button rather than being cut off by it.
    const canvas = await frame.locator("canvas").boundingBox();
    expect(Math.round(canvas!.width)).toBe(size.width);
  });

  test("with the sound off, play-sfx is silent and sends nothing, and a click still says clicked", async () => {
    const frame = await openHost("?sound=off");
    expect(await exchange({ channel: CHANNEL, type: "pet:play-sfx" })).toEqual([]);
    const before = (await got()).length;
    await frame.locator("button").click();
    const clicked = await waitFor(
      async () => (await got()).slice(before).find((m) => m.type === "pet:clicked"),
      "pet:clicked",
    );
    expect(clicked).toEqual({
      channel: CHANNEL,
      type: "pet:clicked",
      state: { ...DEFAULTS, soundEnabled: false },
    });
    expect(await oscillators(frame)).toBe(0);

    // The same click with the sound on does make a sound, so the count above could have moved.
    await exchange({ channel: CHANNEL, type: "pet:patch-state", patch: { soundEnabled: true } });
    await frame.locator("button").click();
    await waitFor(
      async () => ((await oscillators(frame)) > 0 ? true : undefined),
      "the bubble sound with the sound on",
    );
  });

  test.each([
    ["another version", "nubo.pet-canvas/v2"],
    ["another letter case", "Nubo.pet-canvas/v1"],
    ["one letter off", "nubo.pet-canvaz/v1"],
  ])("a channel with %s is ignored", async (_name, channel) => {
    await openHost("?label=keep");
    expect(await exchange({ channel, type: "pet:reset" })).toEqual([]);
    expect(await exchange({ channel, type: "pet:identify" })).toEqual([]);
    const [state] = await exchange({ channel: CHANNEL, type: "pet:patch-state", patch: {} });
    expect(state.state!.label).toBe("keep");
  });

  test("reset removes the label and returns the colour; the embedded pet as the host shows it", async () => {
    const frame = await openHost(
      "?label=%E6%B5%AE%E7%81%B5%20nubo&color=%23ff9de2&mood=happy&activity=walk",
    );
    await frame.locator(".pet-label").waitFor();
    await waitFor(
      async () => ((await drawnPixels(frame)) > 500 ? true : undefined),
      "the jellyfish to be drawn",
    );
    // The label hangs below the pet, visible, and the pet sits in the middle of its frame.
    const layout = await frame.evaluate(() => {
      const label = document.querySelector(".pet-label")!.getBoundingClientRect();
      const button = document.querySelector("button")!.getBoundingClientRect();
      const hit = document.elementFromPoint(
        label.left + label.width / 2,
        label.top + label.height / 2,
      );
      return {
        labelShown: hit?.className === "pet-label",
        gap: Math.round(label.top - button.bottom),
        offCentre: Math.round(Math.abs(button.top + button.height / 2 - innerHeight / 2)),
      };
    });
    expect(layout).toEqual({ labelShown: true, gap: 8, offCentre: 0 });
    await page.screenshot({ path: join(artefacts, "embed-in-host.png") });
    const [reply] = await exchange({ channel: CHANNEL, type: "pet:reset" });
    expect(reply).toEqual({ channel: CHANNEL, type: "pet:state", state: DEFAULTS });
    expect(await frame.locator(".pet-label").count()).toBe(0);
    await page.screenshot({ path: join(artefacts, "embed-in-host-reset.png") });
  });
});

describe("opened outside a frame", () => {
  test("posts to itself and does not answer its own messages", async () => {
    await page.addInitScript(() => {
      const w = window as unknown as { __seen: string[] };
      w.__seen = [];
      addEventListener("message", (e) => w.__seen.push(String((e.data as Message)?.type)));
    });
    await page.goto(`${service.origin}/embed/nubo/`);
    const seen = () => page.evaluate(() => (window as unknown as { __seen: string[] }).__seen);
    await waitFor(
      async () => ((await seen()).includes("pet:ready") ? true : undefined),
      "its own pet:ready",
    );
    await page.evaluate((channel) => {
      postMessage({ channel, type: "pet:identify" }, "*");
      postMessage({ channel, type: "test:first-marker" }, "*");
    }, CHANNEL);
    await waitFor(
      async () => ((await seen()).includes("test:first-marker") ? true : undefined),
      "the first marker",
    );
    // A loop would keep adding messages after the first marker; a second round trip shows it did not.
    await page.evaluate(
      (channel) => postMessage({ channel, type: "test:second-marker" }, "*"),
      CHANNEL,
    );
    await waitFor(
      async () => ((await seen()).includes("test:second-marker") ? true : undefined),
      "the second marker",
    );
    expect(await seen()).toEqual([
      "pet:ready",
      "pet:identify",
      "test:first-marker",
      "pet:ready",
      "test:second-marker",
    ]);
  });
});

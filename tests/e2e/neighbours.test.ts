// The real program on a machine with several users. Another account (played by nobody) may hold
// the instance port or squat on the pet service's and the companion's ports: the pet still starts,
// and the program sends the squatter not one byte, failing as if nothing listened there. What the
// program writes to its data folder is private whatever the umask.
import { readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, test } from "vitest";
import { canPlayAnotherUser, squatAsNobody, type Squatter } from "../neighbours/other-user";
import {
  INSTANCE_PORT,
  acquireProgramLock,
  delay,
  expectInstancePortFree,
  displayFile,
  spawnNuboPlain,
  startNubo,
  waitFor,
} from "./harness";

const SERVICE_PORT = 18790;
const COMPANION_PORT = 18789;

const f = displayFile();

let squatters: Squatter[] = [];
afterEach(async () => {
  for (const s of squatters) await s.stop();
  squatters = [];
});
const squat = async (port: number) => {
  const s = await squatAsNobody(port);
  squatters.push(s);
  return s;
};

describe.skipIf(!canPlayAnotherUser)("another user's program", () => {
  test("on the instance port does not keep the pet from starting", async () => {
    const release = await acquireProgramLock();
    try {
      await expectInstancePortFree();
      const squatter = await squat(INSTANCE_PORT);
      const run = await spawnNuboPlain(f.display);
      try {
        await waitFor(async () => (await f.display.windowsOfPid(run.pid)).length > 0, {
          message: "the pet's windows beside another user's program on the instance port",
        });
        const ended = await Promise.race([run.exited, delay(500).then(() => null)]);
        expect(ended, "nubo ended").toBeNull();
      } finally {
        await run.kill();
      }
      squatters = squatters.filter((s) => s !== squatter);
      expect(await squatter.stop()).toBe(0);
    } finally {
      release();
    }
  });

  test("on the service's and the companion's ports gets not a byte; calls fail as if nothing listened", async () => {
    const app = await startNubo(f.display, { name: "neighbours-squatters" });
    const fetchError = (port: number) =>
      app.panel
        .callService("http", "fetch", {
          id: `neighbours-${port}`,
          method: "POST",
          url: `http://127.0.0.1:${port}/mcp`,
          headers: [["content-type", "application/json"]],
          body: Buffer.from('{"token":"t"}').toString("base64"),
        })
        .then(
          () => "answered",
          // How long the refusal took is no part of what the page is told.
          (e: Error) => e.message.replace(/ after \d+ ms/, ""),
        );
    // Nothing listening: the usual failures.
    const unreachable = {
      service: await fetchError(SERVICE_PORT),
      probe: await app.panel.invoke("check_local_server", { port: COMPANION_PORT }),
    };
    expect(unreachable.probe).toBe(false);
    expect(unreachable.service).toContain("Couldn't connect to server");

    const onService = await squat(SERVICE_PORT);
    const onCompanion = await squat(COMPANION_PORT);
    expect(await fetchError(SERVICE_PORT)).toBe(unreachable.service);
    expect(await fetchError(COMPANION_PORT)).toBe(
      unreachable.service.replaceAll(String(SERVICE_PORT), String(COMPANION_PORT)),
    );
    expect(await app.panel.invoke("check_local_server", { port: COMPANION_PORT })).toBe(false);
    // The pages' own service session has been trying meanwhile too.
    await app.quit();
    squatters = [];
    expect(await onService.stop()).toBe(0);
    expect(await onCompanion.stop()).toBe(0);
  });
});

describe("the data folder under a umask of 0", () => {
  test("is 0700 and its files 0600", async () => {
    const old = process.umask(0); // the program inherits it
    let dataDir: string;
    try {
      const app = await startNubo(f.display, { name: "neighbours-umask" });
      dataDir = app.dataDir;
      await app.panel.exec(() => localStorage.setItem("neighbours", "a chat line"));
      for (const [op, args] of [
        ["load", {}],
        ["set", { key: "neighbours", value: "x" }],
        ["save", {}],
      ] as const)
        await app.panel.callService("store", op, { name: "neighbours.json", ...args });
      await app.quit();
    } finally {
      process.umask(old);
    }
    const seen: string[] = [];
    const walk = (d: string) => {
      for (const name of readdirSync(d)) {
        const p = join(d, name);
        const st = statSync(p);
        seen.push(`${p.slice(dataDir.length)} ${(st.mode & 0o777).toString(8)}`);
        if (st.isDirectory()) walk(p);
      }
    };
    walk(dataDir);
    expect(seen.length).toBeGreaterThan(0);
    expect(statSync(dataDir).mode & 0o777).toBe(0o700);
    for (const line of seen) expect(line).toMatch(/ (600|700)$/);
  });
});

describe("a page that is turned", () => {
  test("loads no outside script, picture or frame, and a frame inside it gets no bridge answer", async () => {
    const app = await startNubo(f.display, { name: "neighbours-turned" });
    // What a script that got into the pet page would try: run inline code, show a picture from
    // elsewhere, frame another page.
    await app.pet.exec(() => {
      const w = window as unknown as { __violations: string[] };
      w.__violations = [];
      document.addEventListener("securitypolicyviolation", (e) =>
        w.__violations.push(e.effectiveDirective || e.violatedDirective),
      );
      const script = document.createElement("script");
      script.textContent = "window.__turned = true";
      document.head.append(script);
      const img = document.createElement("img");
      img.src = "http://127.0.0.2:9/elsewhere.png";
      document.body.append(img);
      const frame = document.createElement("iframe");
      frame.src = "nubo://app/panel";
      document.body.append(frame);
    });
    const violations = await waitFor(
      async () => {
        const seen = await app.pet.exec(
          () => (window as unknown as { __violations: string[] }).__violations,
        );
        const all = ["script-src", "img-src", "frame-src"].every((d) =>
          seen.some((v: string) => v.startsWith(d)),
        );
        return all ? seen : undefined;
      },
      { message: "the page's policy refusing the script, the picture and the frame" },
    );
    expect(violations.length).toBeGreaterThanOrEqual(3);
    expect(await app.pet.exec(() => "__turned" in window)).toBe(false);

    // A sandboxed frame (content the page does not trust) sees the bridge's handler but not the
    // page's key: its calls are refused and change nothing.
    await app.pet.exec(() => {
      document.querySelectorAll("iframe").forEach((f) => f.remove());
      const frame = document.createElement("iframe");
      frame.setAttribute("sandbox", "allow-scripts");
      document.body.append(frame);
    });
    const fromFrame = await app.pet.execInFrame(0, async () => {
      let key: unknown;
      try {
        key = (parent as unknown as { __nuboBridgeKey?: string }).__nuboBridgeKey;
      } catch {
        key = "unreadable";
      }
      const h = (
        window as unknown as {
          webkit?: {
            messageHandlers?: { nubo?: { postMessage(m: unknown): Promise<unknown> } };
          };
        }
      ).webkit?.messageHandlers?.nubo;
      if (!h) return { key, answer: "no handler" };
      try {
        const answer = await h.postMessage({
          cmd: "toggle_pet_panel",
          args: { petX: 0, petY: 300, petW: 160, petH: 200, scale: 1 },
        });
        return { key, answer: `answered ${JSON.stringify(answer)}` };
      } catch (e) {
        return { key, answer: `refused: ${e instanceof Error ? e.message : String(e)}` };
      }
    });
    expect(fromFrame.key).toBe("unreadable");
    expect(fromFrame.answer).toMatch(/^(no handler|refused: not allowed)/);
    expect(await app.panel.callService("window", "is_visible")).toBe(false);
    // The page itself still calls as before.
    expect(await app.pet.callService("window", "is_visible")).toBe(true);
  });
});

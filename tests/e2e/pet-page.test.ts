// The pet window's page in the real program against the local pet service: it follows the bound
// pet's state (speech bubble inside the window), takes pokes made elsewhere and subscribes again
// on "binding-updated".
import { spawn } from "node:child_process";
import { join } from "node:path";
import { describe, expect, test } from "vitest";
import { loadPixels, startNubo, waitFor, type NuboApp } from "./harness";
import { panelFile, serviceIsLocal } from "./panel-support";
import { connect, signInByQr, type Connected } from "../interop/helpers";

const f = panelFile();
const LONG_MESSAGE =
  "今天的海水很暖和，我想在你的屏幕边上多漂一会儿，顺便看看你在忙什么呀～要不要一起休息一下？";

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

interface Bound {
  app: NuboApp;
  mcp: Connected;
  token: string;
  petId: number;
  color: string;
}

const bubbleText = (app: NuboApp) =>
  app.pet.exec(() => document.querySelector(".pet-bubble")?.textContent ?? null);

/**
 * Starts the program without a binding, then stores one for a new account's pet (token in the
 * secret store, the rest in local storage) and announces it with "binding-updated", as the panel does.
 */
async function bindPet(name: string): Promise<Bound> {
  const service = await f.startService();
  const mcp = await connect(`${service.base}/mcp`, "e2e-pet-page");
  f.cleanups.push(() => mcp.close());
  const signed = await signInByQr({ origin: service.base, call: mcp.call }, "new_one");
  const pet = signed.pets[0];
  await sql(
    service.dataDir,
    `UPDATE pets SET activity='walk', mood='happy', message='${LONG_MESSAGE}' WHERE id=${pet.id}`,
  );
  const app = await startNubo(f.display, { name });
  await app.pet.callService("secret", "set", { key: "nubo_token", value: signed.token });
  await app.pet.exec(
    (binding: string) => localStorage.setItem("nubo_binding", binding),
    JSON.stringify({ active_pet_id: pet.id, active_pet: pet }),
  );
  await app.pet.exec(() => {
    const w = window as unknown as { __errors: string[] };
    w.__errors = [];
    const original = console.error.bind(console);
    console.error = (...args: unknown[]) => {
      w.__errors.push(args.map(String).join(" "));
      original(...args);
    };
  });
  await app.pet.callService("events", "emit", { event: "binding-updated", payload: {} });
  return { app, mcp, token: signed.token, petId: pet.id, color: pet.appearance.color };
}

async function petWindow(app: NuboApp) {
  return waitFor(
    async () => {
      const w = await app.window("pet");
      return w?.mapped ? w : undefined;
    },
    { message: "the pet window" },
  );
}

describe.skipIf(!serviceIsLocal)("the pet follows the bound pet", () => {
  test("draws the service's state with the message inside the window, takes a poke, hides an empty message", async () => {
    const { app, mcp, token, petId } = await bindPet("pet-page-state");
    // The page had no binding at its start: the state arrives only through "binding-updated".
    await waitFor(async () => (await bubbleText(app)) === LONG_MESSAGE, {
      timeout: 15000,
      message: "the message bubble",
    }).catch(async (e) => {
      throw new Error(
        `${e.message}; page errors: ${JSON.stringify(await app.pet.exec(() => (window as unknown as { __errors: string[] }).__errors))}; service: ${f.service?.output()}`,
      );
    });
    const box = await app.pet.exec(() => {
      const r = document.querySelector(".pet-bubble")!.getBoundingClientRect();
      return {
        left: r.left,
        top: r.top,
        right: r.right,
        bottom: r.bottom,
        lines: Math.round((r.height - 12) / 16),
      };
    });
    expect(box.left).toBeGreaterThanOrEqual(0);
    expect(box.top).toBeGreaterThanOrEqual(0);
    expect(box.right).toBeLessThanOrEqual(160);
    expect(box.bottom).toBeLessThanOrEqual(200);
    expect(box.lines).toBe(3);
    // The page's layout is not what the user sees: the bubble must reach the screen. Its dark glass
    // is far darker than both the desktop behind the window and the jellyfish's light bell.
    const w = await petWindow(app);
    const scale = w.width / 160;
    const bubbleRect = {
      x: w.x + Math.ceil(box.left * scale) + 4,
      y: w.y + Math.ceil(box.top * scale) + 4,
      width: Math.floor((box.right - box.left) * scale) - 8,
      height: Math.floor((box.bottom - box.top) * scale) - 8,
    };
    await waitFor(
      async () => {
        const px = await loadPixels(await app.screenshot("pet-page-bubble-region.png", bubbleRect));
        const dark = px.count(([r, g, b]) => r < 60 && g < 80 && b < 120);
        return dark > 0.5 * bubbleRect.width * bubbleRect.height;
      },
      { timeout: 20000, message: "the speech bubble on screen" },
    );
    await app.screenshot("pet-page-bubble.png", {
      x: w.x - 20,
      y: w.y - 20,
      width: w.width + 40,
      height: w.height + 40,
    });

    // A poke made elsewhere reaches the pet (notification or the next refresh).
    await mcp.call("pet_interact", { token, pet_id: petId, type: "poke" });
    await waitFor(async () => (await bubbleText(app)) === "哇！再戳一下试试！", {
      timeout: 15000,
      message: "the poke's message",
    });

    await sql(f.service!.dataDir, `UPDATE pets SET message='', effect_until=0 WHERE id=${petId}`);
    await waitFor(async () => (await bubbleText(app)) === null, {
      timeout: 15000,
      message: "the bubble to go with an empty message",
    });
  });
});

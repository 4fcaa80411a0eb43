// The pet service's client in the real program: the page module pages/pet-client, built as the
// pages build it and loaded into the pet window's page, talks to the local pet service through the
// program's own bridge and HTTP proxy. Nothing of this is reachable from the shipped pages: the test injects the
// module itself and keeps it under a name of its own.
import { writeFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { build, type Rollup } from "vite";
import { afterAll, beforeAll, expect, test } from "vitest";
import { pressLoginButton, removeDir, startService, type RunningServer } from "../interop/helpers";
import {
  artifactPath,
  buildDir,
  displayFile,
  startNubo,
  stopAllNubo,
  waitFor,
  type NuboApp,
} from "./harness";

// The interop helpers find nubo-server through this; the harness falls back to <repo>/build.
process.env.NUBO_BUILD_DIR ??= buildDir;

const MODULE = new URL("../../pages/pet-client/index.ts", import.meta.url).pathname;

/** pages/pet-client as one script, with the local service's origin compiled in. */
async function bundleServiceModule(origin: string): Promise<string> {
  const out = await build({
    configFile: false,
    logLevel: "warn",
    define: { __NUBO_SERVICE_ORIGIN__: JSON.stringify(origin) },
    build: {
      write: false,
      minify: true,
      target: "es2022",
      lib: {
        entry: MODULE,
        name: "NuboServiceUnderTest",
        formats: ["iife"],
        fileName: () => "service.js",
      },
    },
  });
  const chunk = (Array.isArray(out) ? out[0] : (out as Rollup.RollupOutput)).output[0];
  return (chunk as Rollup.OutputChunk).code;
}

// One program serves every test here.
const f = displayFile({ programsPerTest: false });
let svc: RunningServer;
let app: NuboApp;

beforeAll(async () => {
  svc = await startService();
  const code = await bundleServiceModule(svc.origin);
  app = await startNubo(f.display, { name: "service" });
  await app.pet.exec(`${code}\nwindow.__nuboServiceUnderTest = NuboServiceUnderTest; return true;`);
  // Generous: starting the program waits for the program lock while another run holds it.
}, 300_000);

afterAll(async () => {
  await stopAllNubo();
  await svc?.stop();
  if (svc) removeDir(svc.dataDir);
});

// Runs fn(module, ...args) in the pet page; fn must be self-contained (it is sent as source text).
function inPage<R>(
  fn: (m: any, ...args: any[]) => R | Promise<R>,
  ...args: unknown[]
): Promise<Awaited<R>> {
  return app.pet.exec(
    `return (${fn.toString()}).apply(null, [window.__nuboServiceUnderTest].concat(Array.from(arguments)));`,
    ...args,
  ) as Promise<Awaited<R>>;
}

test("a page signs in by QR, adopts, subscribes and reads its pet's state through the program's proxy", async () => {
  const qr = await inPage((m) => m.createQrLogin());
  expect(qr.qr_image_url).toEqual(expect.any(String));
  expect(qr.scene_id).toEqual(expect.any(String));
  expect(await inPage((m, scene) => m.pollQrLogin(scene), qr.scene_id)).toMatchObject({
    status: "waiting",
  });

  const pressed = await pressLoginButton(
    `${svc.origin}/login/confirm?scene=${qr.scene_id}`,
    "new_empty",
  );
  expect(pressed.status).toBe(200);
  const signedIn = await inPage((m, scene) => m.pollQrLogin(scene), qr.scene_id);
  expect(signedIn.status).toBe("empty");
  expect(signedIn.token).toEqual(expect.any(String));
  expect(signedIn.adoptable_pets.length).toBeGreaterThan(0);
  const pet = signedIn.adoptable_pets[0];

  const deviceId = await inPage((m) => m.getDeviceId());
  expect(deviceId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  expect(await inPage((m) => m.getDeviceId())).toBe(deviceId);
  expect(await app.pet.callService("store", "get", { name: "device.json", key: "device_id" })).toBe(
    deviceId,
  );

  const state = await inPage(
    async (m, token, petId, device) => {
      await m.adoptPet(token, petId, device);
      await m.subscribePet(token, petId);
      return m.readPetState();
    },
    signedIn.token,
    pet.id,
    deviceId,
  );
  expect(state).toMatchObject({ id: pet.id, name: pet.name });

  // A poke changes the state; the service says so inside the answer, and the page reads it again.
  await inPage((m) => {
    (window as unknown as { __states: unknown[] }).__states = [];
    m.setPetStateListener((s: unknown) =>
      (window as unknown as { __states: unknown[] }).__states.push(s),
    );
  });
  await inPage(
    (m, token, petId) => m.interactWithPet(token, petId, "poke"),
    signedIn.token,
    pet.id,
  );
  const pushed = await waitFor(
    () => app.pet.exec(() => (window as unknown as { __states: { id: unknown }[] }).__states[0]),
    { message: "a pushed pet state" },
  );
  expect(pushed.id).toBe(pet.id);

  const pieces = await inPage(
    async (m, token, petId) => {
      const out: string[] = [];
      for await (const piece of m.chatWithPet(token, petId, "e2e-conversation", "你好"))
        out.push(piece);
      return out;
    },
    signedIn.token,
    pet.id,
  );
  expect(pieces.join("").length).toBeGreaterThan(0);

  // The binding keeps its token in the program's secret store, not in the page's local storage.
  const binding = { token: signedIn.token, active_pet_id: pet.id, active_pet: pet };
  const stored = await inPage(async (m, b) => {
    await m.saveBinding(b);
    return { local: localStorage.getItem("nubo_binding"), loaded: await m.loadBinding() };
  }, binding);
  expect(stored.local).not.toContain(signedIn.token);
  expect(stored.loaded).toEqual(binding);
  expect(await app.pet.callService("secret", "get", { key: "nubo_token" })).toBe(signedIn.token);
  await inPage((m) => m.clearBinding());
  expect(await app.pet.callService("secret", "get", { key: "nubo_token" })).toBeNull();
});

test("a destination outside the proxy's scope fails the call, and the page's session carries on", async () => {
  const outcome = await inPage(async (m) => {
    await m.setEndpoint("http://192.0.2.1:18789/mcp");
    const refused = await m.createQrLogin().then(
      () => "answered",
      (e: Error) => e.message,
    );
    await m.setEndpoint(m.SERVICE_ENDPOINT);
    const qr = await m.createQrLogin();
    return { refused, scene: qr.scene_id };
  });
  // The proxy's own refusal, before any connection is tried.
  expect(outcome.refused).toContain("may be reached");
  expect(outcome.scene).toEqual(expect.any(String));
});

test("records the round trip of one tool call through the page and the proxy beside a direct call from Node", async () => {
  const CALLS = 300;
  const WARM_UP = 30;
  const args = { scene_id: "nothing" };
  const summary = (times: number[]) => {
    const sorted = [...times].sort((a, b) => a - b);
    const at = (p: number) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
    return { median: at(0.5), p99: at(0.99) };
  };

  const pageTimes: number[] = await inPage(
    async (m, calls, warmUp, a) => {
      const once = () =>
        m.withSession((s: { callTool: (n: string, a: unknown) => Promise<unknown> }) =>
          s.callTool("auth_qr_poll", a),
        );
      for (let i = 0; i < warmUp; i++) await once();
      const times: number[] = [];
      for (let i = 0; i < calls; i++) {
        const t0 = performance.now();
        await once();
        times.push(performance.now() - t0);
      }
      return times;
    },
    CALLS,
    WARM_UP,
    args,
  );

  const client = new Client({ name: "nubo-e2e-rtt", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(svc.mcpUrl)));
  for (let i = 0; i < WARM_UP; i++)
    await client.callTool({ name: "auth_qr_poll", arguments: args });
  const nodeTimes: number[] = [];
  for (let i = 0; i < CALLS; i++) {
    const t0 = performance.now();
    await client.callTool({ name: "auth_qr_poll", arguments: args });
    nodeTimes.push(performance.now() - t0);
  }
  await client.close();

  const page = summary(pageTimes);
  const node = summary(nodeTimes);
  const report = {
    tool: "auth_qr_poll",
    calls: CALLS,
    page_ms: page,
    node_ms: node,
    ratio: { median: page.median / node.median, p99: page.p99 / node.p99 },
  };
  writeFileSync(artifactPath("service-rtt.json"), JSON.stringify(report, null, 2));
  console.log("tool call round trip:", JSON.stringify(report));
  expect(pageTimes).toHaveLength(CALLS);
  expect(nodeTimes).toHaveLength(CALLS);
});

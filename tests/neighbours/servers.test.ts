// Both servers on a machine with several users: another account's programs reach every loopback
// port, so the servers must answer only their own user. The other user is played by nobody.
import { chmodSync, chownSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  companionArgs,
  connect,
  removeDir,
  signInByQr,
  startServer,
  startService,
  tempDir,
  type RunningServer,
} from "../interop/helpers.js";
import { canPlayAnotherUser, clientAsNobody } from "./other-user";

const INITIALIZE = JSON.stringify({
  jsonrpc: "2.0",
  id: 1,
  method: "initialize",
  params: {
    protocolVersion: "2025-06-18",
    capabilities: {},
    clientInfo: { name: "neighbour", version: "1" },
  },
});
const post = (path: string, body: string, type = "application/json") =>
  `POST ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: ${type}\r\n` +
  `Accept: application/json, text/event-stream\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
const get = (path: string) => `GET ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`;

/** Every file and folder under `dir`, with its permission bits. */
function modes(dir: string): Record<string, string> {
  const out: Record<string, string> = {};
  const walk = (d: string) => {
    for (const name of readdirSync(d)) {
      const p = join(d, name);
      const st = statSync(p);
      out[p.slice(dir.length + 1)] = (st.mode & 0o777).toString(8);
      if (st.isDirectory()) walk(p);
    }
  };
  walk(dir);
  return out;
}

const dirs: string[] = [];
let service: RunningServer;
let companion: RunningServer;
let token: string;
let scene: string;
const oldUmask = process.umask(0); // what the servers inherit: nothing is masked

beforeAll(async () => {
  service = await startService();
  dirs.push(service.dataDir);
  const c = await connect(service.mcpUrl);
  const signedIn = await signInByQr({ origin: service.origin, call: c.call }, "new_one");
  token = signedIn.token;
  // A sign-in code still waiting for its confirmation, for the other user to try.
  scene = JSON.parse(
    ((await c.call("auth_qr_create", {})) as { content: { text: string }[] }).content[0].text,
  ).scene_id;
  await c.call("pet_chat", { token, pet_id: signedIn.pets[0].id, message: "hello" });
  await c.close();
  const data = tempDir("nubo-neighbours-companion-");
  dirs.push(data);
  companion = await startServer(
    companionArgs({ petId: signedIn.pets[0].id, token, service: service.mcpUrl }, data),
    data,
  );
});

afterAll(async () => {
  process.umask(oldUmask);
  await companion?.stop();
  await service?.stop();
  for (const d of dirs) removeDir(d);
});

describe.skipIf(!canPlayAnotherUser)("another user of the machine", () => {
  it.each([
    ["the service's MCP endpoint", () => service, () => post("/mcp", INITIALIZE)],
    ["the companion's MCP endpoint", () => companion, () => post("/mcp", INITIALIZE)],
    ["the service's sign-in page", () => service, () => get(`/login/confirm?scene=${scene}`)],
    [
      "the service's sign-in form",
      () => service,
      () =>
        post(
          "/login/confirm",
          `scene=${scene}&choice=account%3A1`,
          "application/x-www-form-urlencoded",
        ),
    ],
    ["the companion's pet state", () => companion, () => get("/")],
  ])("gets not one byte from %s: the connection is closed", async (_name, server, request) => {
    const seen = await clientAsNobody(server().port, request());
    expect(seen).toMatchObject({ got: "", closed: true });
  });

  it("has signed nobody in: the code is still waiting", async () => {
    const c = await connect(service.mcpUrl);
    const poll = JSON.parse(
      ((await c.call("auth_qr_poll", { scene_id: scene })) as { content: { text: string }[] })
        .content[0].text,
    );
    await c.close();
    expect(poll.status).toBe("waiting");
  });

  it("is named once in each server's log, not once per connection", () => {
    for (const server of [service, companion]) {
      const lines = server
        .output()
        .split("\n")
        .filter((l) => l.includes("uid 65534"));
      expect(lines).toEqual([
        "nubo-server: refusing connections from another user of this machine (uid 65534)",
      ]);
    }
  });
});

describe("the files the servers make, under a umask of 0", () => {
  it.each([
    ["the service", () => service],
    ["the companion", () => companion],
  ])("%s: folders 0700, files 0600", (_name, server) => {
    const seen = modes(server().dataDir);
    expect(Object.keys(seen).length).toBeGreaterThan(0);
    for (const [path, mode] of Object.entries(seen))
      expect(`${path} ${mode}`).toBe(
        `${path} ${statSync(join(server().dataDir, path)).isDirectory() ? "700" : "600"}`,
      );
  });
});

describe.skipIf(!canPlayAnotherUser)("a database file planted in a shared folder", () => {
  it.each([
    ["by another user", 0o600, true, "belongs to another user (uid 65534)"],
    ["for anyone to write", 0o666, false, "others can write to the database file"],
  ])("%s is refused, naming the file", async (_name, mode, foreign, why) => {
    const shared = tempDir("nubo-neighbours-shared-");
    dirs.push(shared);
    chmodSync(shared, 0o1777);
    const db = join(shared, "nubo-service.db");
    writeFileSync(db, "");
    chmodSync(db, mode);
    if (foreign) chownSync(db, 65534, 65534);
    const started = startService([], shared);
    await expect(started).rejects.toThrow(why);
    await expect(started).rejects.toThrow(db);
  });
});

// Shared by the interop tests: start a `nubo-server` sub-command on a free port, and connect the
// official MCP SDK client to it the way the pages do (whole bodies, no standing GET stream).
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { ResourceUpdatedNotificationSchema } from "@modelcontextprotocol/sdk/types.js";

export function serverBinary(): string {
  const build = process.env.NUBO_BUILD_DIR;
  if (!build)
    throw new Error("NUBO_BUILD_DIR is not set (run through ctest, or set it to the build folder)");
  return join(build, "servers", "nubo-server");
}

export function tempDir(prefix = "nubo-interop-"): string {
  return mkdtempSync(join(tmpdir(), prefix));
}

export interface RunningServer {
  origin: string; // http://127.0.0.1:PORT
  mcpUrl: string; // origin + "/mcp"
  port: number;
  dataDir: string;
  process: ChildProcess;
  output: () => string;
  stop: () => Promise<number | null>; // SIGTERM; resolves with the exit code
}

// Starts `nubo-server <args...>` and waits for its "listening on http://127.0.0.1:PORT" line.
export async function startServer(
  args: string[],
  dataDir: string,
  timeoutMs = 15_000,
  env: NodeJS.ProcessEnv = process.env,
): Promise<RunningServer> {
  const child = spawn(serverBinary(), args, { stdio: ["ignore", "pipe", "pipe"], env });
  let out = "";
  child.stdout!.on("data", (d) => (out += d.toString()));
  child.stderr!.on("data", (d) => (out += d.toString()));
  const exited = new Promise<number | null>((resolve) => child.on("exit", (code) => resolve(code)));

  const port = await new Promise<number>((resolve, reject) => {
    const timer = setTimeout(
      () => reject(new Error(`server did not start in ${timeoutMs} ms:\n${out}`)),
      timeoutMs,
    );
    const check = () => {
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    };
    child.stdout!.on("data", check);
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`server exited with ${code} before listening:\n${out}`));
    });
  });
  const origin = `http://127.0.0.1:${port}`;
  return {
    origin,
    mcpUrl: `${origin}/mcp`,
    port,
    dataDir,
    process: child,
    output: () => out,
    stop: async () => {
      if (child.exitCode === null) child.kill("SIGTERM");
      return exited;
    },
  };
}

// The PostgreSQL cluster the suite runs on, when ctest started one (tests/shared-service): the
// folder of its socket. Otherwise the service keeps its records in the data folder's SQLite file.
export function pgSocketDir(): string | undefined {
  const state = process.env.NUBO_TEST_PG_STATE;
  return state ? readFileSync(state, "utf8").trim() : undefined;
}

// A database of the test cluster, made on first use; the same name gives the same database.
export function pgDatabase(name: string): string {
  const dir = pgSocketDir();
  if (!dir) throw new Error("no PostgreSQL cluster (NUBO_TEST_PG_STATE is not set)");
  const db = name.toLowerCase().replace(/[^a-z0-9]/g, "_");
  try {
    execFileSync("createdb", ["-h", dir, "-U", "nubo", db], { stdio: "pipe" });
  } catch (e) {
    if (!/already exists/.test(String((e as { stderr?: Buffer }).stderr ?? e))) throw e;
  }
  return `postgresql:///${db}?host=${encodeURIComponent(dir)}&user=nubo`;
}

// The options that put a service's records where the suite keeps them: nothing (the data
// folder's file) or a database of the test cluster named after the data folder, so a restart on
// the same folder finds its records again.
export function storeArgs(dataDir: string): string[] {
  return pgSocketDir() ? ["--database", pgDatabase(basename(dataDir))] : [];
}

// Chat replies come from the built-in responder unless `extraArgs` names a language model, so
// results do not depend on the tools installed on the machine.
export async function startService(
  extraArgs: string[] = [],
  dataDir = tempDir(),
  env: NodeJS.ProcessEnv = process.env,
): Promise<RunningServer> {
  return startServer(
    [
      "service",
      "--port",
      "0",
      "--data",
      dataDir,
      ...storeArgs(dataDir),
      "--llm",
      "none",
      ...extraArgs,
    ],
    dataDir,
    15_000,
    env,
  );
}

// A companion server's command line (`nubo-server start`): the pet `petId` of the account behind
// `token` at the pet service `service` (its MCP URL), on a free port, its cache in `dataDir`;
// `extra` options last.
export function companionArgs(
  pet: { petId: number; token: string; service: string },
  dataDir: string,
  extra: string[] = [],
): string[] {
  return [
    "start",
    "--pet-id",
    String(pet.petId),
    "--token",
    pet.token,
    "--service",
    pet.service,
    "--port",
    "0",
    "--data",
    dataDir,
    ...extra,
  ];
}

export function removeDir(dir: string): void {
  rmSync(dir, { recursive: true, force: true });
}

// The pages' transport: every response body is read whole before the SDK sees it, and GET (the
// standing notification stream) is answered 405 without asking the server.
export const bufferedFetch = async (
  input: string | URL | Request,
  init?: RequestInit,
): Promise<Response> => {
  const method = (init?.method ?? (input instanceof Request ? input.method : "GET")).toUpperCase();
  if (method === "GET")
    return new Response(null, { status: 405, statusText: "Method Not Allowed" });
  const res = await fetch(input, init);
  const body = await res.arrayBuffer();
  const nullBody = [101, 204, 205, 304].includes(res.status);
  return new Response(nullBody ? null : body, {
    status: res.status,
    statusText: res.statusText,
    headers: res.headers,
  });
};

export interface Connected {
  client: Client;
  transport: StreamableHTTPClientTransport;
  // "notifications/resources/updated" as they arrive, with whether a tool call was in flight.
  updates: { uri: string; duringCall: boolean }[];
  // Calls a tool, marking the call as in flight for the update log.
  call: (name: string, args: Record<string, unknown>) => Promise<ToolCallResult>;
  close: () => Promise<void>;
}

export interface ToolCallResult {
  content: { type: string; text?: string }[];
  structuredContent?: Record<string, unknown>;
  isError?: boolean;
}

// `streaming` uses the SDK's own fetch instead (it reads streams as they come and asks for the
// standing GET stream), as a general-purpose MCP client would.
// `pageFetch` replaces the pages' transport (for a server behind TLS, say).
export async function connect(
  mcpUrl: string,
  name = "nubo-interop",
  streaming = false,
  pageFetch: typeof bufferedFetch = bufferedFetch,
): Promise<Connected> {
  const client = new Client({ name, version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(
    new URL(mcpUrl),
    streaming ? {} : { fetch: pageFetch },
  );
  const updates: Connected["updates"] = [];
  let inFlight = 0;
  client.setNotificationHandler(ResourceUpdatedNotificationSchema, async (n) => {
    updates.push({ uri: n.params.uri, duringCall: inFlight > 0 });
  });
  await client.connect(transport);
  return {
    client,
    transport,
    updates,
    call: async (name, args) => {
      inFlight++;
      try {
        return (await client.callTool({ name, arguments: args })) as ToolCallResult;
      } finally {
        inFlight--;
      }
    },
    close: async () => {
      await transport.terminateSession().catch(() => {});
      await client.close();
    },
  };
}

// The JSON value in the first text item of a tool result (how the pages read sign-in results).
export function jsonResult<T = any>(r: ToolCallResult): T {
  const first = r.content.find((c) => c.type === "text");
  if (!first?.text) throw new Error(`no text in tool result: ${JSON.stringify(r)}`);
  return JSON.parse(first.text) as T;
}

export function texts(r: ToolCallResult): string[] {
  return r.content.filter((c) => c.type === "text").map((c) => c.text ?? "");
}

// Polls `probe` until it returns a value other than undefined, or fails after `timeoutMs`.
export async function waitFor<T>(
  probe: () => Promise<T | undefined>,
  what: string,
  timeoutMs = 10_000,
): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  let last: unknown;
  for (;;) {
    try {
      const v = await probe();
      if (v !== undefined) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline)
      throw new Error(`timed out waiting for ${what}${last ? `: ${last}` : ""}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Opens a sign-in confirmation page like a browser and presses the button whose form sends
// `choice` ("new_empty", "new_one", "new_two", "account:<id>"). Answers the result page.
export async function pressLoginButton(
  pageUrl: string,
  choice: string,
): Promise<{ status: number; html: string }> {
  const page = await fetch(pageUrl);
  const html = await page.text();
  if (page.status !== 200) return { status: page.status, html };
  const forms = [...html.matchAll(/<form method="post" action="([^"]+)">([\s\S]*?)<\/form>/g)];
  const form = forms.find((f) => f[2].includes(`name="choice" value="${choice}"`));
  if (!form) throw new Error(`no button for ${choice} on ${pageUrl}:\n${html}`);
  const fields = new URLSearchParams();
  for (const m of form[2].matchAll(/<input type="hidden" name="([^"]+)" value="([^"]*)">/g))
    fields.append(m[1], unescapeHtml(m[2]));
  const target = new URL(unescapeHtml(form[1]), pageUrl);
  const res = await fetch(target, {
    method: "POST",
    headers: {
      "Content-Type": "application/x-www-form-urlencoded",
      Origin: new URL(pageUrl).origin,
    },
    body: fields.toString(),
  });
  return { status: res.status, html: await res.text() };
}

function unescapeHtml(s: string): string {
  return s
    .replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'")
    .replace(/&lt;/g, "<")
    .replace(/&gt;/g, ">")
    .replace(/&amp;/g, "&");
}

export interface PetRecord {
  id: number;
  name: string;
  appearance: { emoji: string; pet_type: string; color: string; icon_url?: string };
}

export interface SignedIn {
  token: string;
  status: "ok" | "empty";
  pets: PetRecord[];
  adoptable_pets?: PetRecord[];
  account: { id: number; name: string };
}

// Signs in to the local pet service by QR: creates a code, presses `choice` on its confirmation
// page and polls until the service answers.
export async function signInByQr(
  svc: { origin: string; call: Connected["call"] },
  choice: string,
): Promise<SignedIn> {
  const qr = jsonResult<{ scene_id: string }>(await svc.call("auth_qr_create", {}));
  const pressed = await pressLoginButton(
    `${svc.origin}/login/confirm?scene=${qr.scene_id}`,
    choice,
  );
  if (pressed.status !== 200)
    throw new Error(`confirmation failed (${pressed.status}): ${pressed.html}`);
  const answer = jsonResult<SignedIn & { status: string }>(
    await svc.call("auth_qr_poll", { scene_id: qr.scene_id }),
  );
  if (answer.status !== "ok" && answer.status !== "empty")
    throw new Error(`unexpected poll answer ${JSON.stringify(answer)}`);
  return answer as SignedIn;
}

// The page's session with a pet server: one MCP client session (Streamable HTTP) with one endpoint
// at a time, opened on first use, kept for the life of the page and replaced when a call fails
// with a session error. All traffic goes through the native request proxy; the page answers GET
// itself, so the session never holds a standing server stream and server messages arrive only
// inside the answers to our own POSTs.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import {
  ResourceUpdatedNotificationSchema,
  type ReadResourceResult,
} from "@modelcontextprotocol/sdk/types.js";
import { proxyRequest } from "../bridge/http";
import type { PetState } from "./types";

/** The compiled-in pet service's MCP endpoint; every page load starts here. */
export const SERVICE_ENDPOINT: string = `${__NUBO_SERVICE_ORIGIN__}/mcp`;

/** The resource holding the state of the pet the session subscribed to last. */
export const PET_STATE_URI = "pet://current/state";

const CLIENT_INFO = { name: "nubo-desktop", version: "0.1.0" };

/** A tool result as the server sent it; the readers in tools.ts look only at a few keys. */
export interface ToolResult {
  content?: unknown;
  structuredContent?: unknown;
  isError?: unknown;
  [k: string]: unknown;
}

/** What a session offers to the calls run by `withSession`. */
export interface ServiceSession {
  callTool(name: string, args: Record<string, unknown>): Promise<ToolResult>;
  readResource(uri: string): Promise<ReadResourceResult>;
}

interface OpenSession {
  client: Client;
  session: ServiceSession;
}

interface Opening {
  client: Client;
  ready: Promise<OpenSession>;
}

let endpointUrl = SERVICE_ENDPOINT;
let cachedSession: OpenSession | null = null;
// Simultaneous first calls share one opening instead of each opening a session of its own.
let opening: Opening | null = null;
// Counts closeSession calls, so an opening that was under way when the session was closed (or the
// endpoint switched) is never cached afterwards.
let generation = 0;
let petStateListener: ((state: PetState) => void) | null = null;

/**
 * No answer at all: the request proxy could not reach the server (nothing listening, a network
 * failure, a destination it refuses). The message is the proxy's technical text, for the log.
 */
export class ServiceUnreachableError extends Error {
  override name = "ServiceUnreachableError";
}

// Responses to these statuses cannot carry a body; the Response constructor refuses one.
const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

/**
 * The transport's only way to the network. GET (the standing server stream, stream resumption) is
 * answered here with 405 and never sent; everything else goes whole through the native proxy.
 */
export async function serviceFetch(url: string | URL, init: RequestInit = {}): Promise<Response> {
  const method = init.method ?? "GET";
  if (method.toUpperCase() === "GET") return new Response(null, { status: 405 });

  const headers: [string, string][] = [];
  new Headers(init.headers).forEach((value, name) => headers.push([name, value]));
  const body =
    init.body == null ? undefined : new Uint8Array(await new Response(init.body).arrayBuffer());

  let answer: Awaited<ReturnType<typeof proxyRequest>>;
  try {
    answer = await proxyRequest({
      method,
      url: String(url),
      headers,
      body: body && body.length > 0 ? body : undefined,
      signal: init.signal ?? undefined,
    });
  } catch (e) {
    if (init.signal?.aborted) throw e;
    throw new ServiceUnreachableError(e instanceof Error ? e.message : String(e), { cause: e });
  }

  const out = new Headers();
  for (const [name, value] of answer.headers) {
    try {
      out.append(name, value);
    } catch {
      // A header the page's Headers cannot hold (malformed name or value) is dropped.
    }
  }
  const text = NULL_BODY_STATUSES.has(answer.status)
    ? null
    : new TextDecoder("utf-8").decode(answer.body);
  return new Response(text, { status: answer.status, headers: out });
}

function startOpening(url: string): Opening {
  const client = new Client(CLIENT_INFO, { capabilities: {} });
  client.setNotificationHandler(ResourceUpdatedNotificationSchema, (notification) => {
    if (notification.params.uri === PET_STATE_URI) onPetStateChanged();
  });
  const ready = (async () => {
    // A malformed endpoint fails here, as a failure to open.
    const transport = new StreamableHTTPClientTransport(new URL(url), { fetch: serviceFetch });
    // connect() closes the client itself when initialization fails.
    await client.connect(transport);
    const session: ServiceSession = {
      callTool: (name, args) => client.callTool({ name, arguments: args }) as Promise<ToolResult>,
      readResource: (uri) => client.readResource({ uri }),
    };
    return { client, session };
  })();
  return { client, ready };
}

/** The cached session, or a newly opened one. A failure to open goes to the caller. */
async function acquire(): Promise<OpenSession> {
  for (;;) {
    if (cachedSession) return cachedSession;
    const gen = generation;
    if (!opening) {
      const current = startOpening(endpointUrl);
      opening = current;
      current.ready.then(
        (open) => {
          if (opening === current) opening = null;
          if (gen === generation) cachedSession = open;
          else void open.client.close();
        },
        () => {
          if (opening === current) opening = null;
        },
      );
    }
    try {
      const open = await opening.ready;
      if (gen === generation) return open;
    } catch (e) {
      if (gen === generation) throw e;
    }
    // The session was closed (or the endpoint switched) while it opened: open at the current endpoint.
  }
}

/** JSON-RPC "resource not found": the session answered, so it is alive, whatever the text says. */
const RESOURCE_NOT_FOUND = -32002;

function isSessionFailure(e: unknown): boolean {
  // "this session has no pet yet" names the session but comes from a live one; taking it for a
  // lost session would open another server session on every read until a subscription.
  if ((e as { code?: unknown } | null)?.code === RESOURCE_NOT_FOUND) return false;
  const text = e instanceof Error ? e.message : String(e);
  return text.includes("session") || text.includes("Session") || text.includes("-32000");
}

/**
 * Runs `call` on the page's session (opening one when none is cached). When the call fails with a
 * text naming the session or the code -32000 (a lost or closed session), the session is dropped and
 * the whole call runs once more on a fresh one; the second outcome is final.
 */
export async function withSession<T>(call: (s: ServiceSession) => Promise<T>): Promise<T> {
  const first = await acquire();
  try {
    return await call(first.session);
  } catch (e) {
    if (!isSessionFailure(e)) throw e;
    // Forgotten, not closed: closing would fail every other request still pending on it.
    if (cachedSession === first) cachedSession = null;
    const second = await acquire();
    return await call(second.session);
  }
}

/** Closes and forgets the cached session (and abandons one being opened). */
export async function closeSession(): Promise<void> {
  generation++;
  const open = cachedSession;
  cachedSession = null;
  const pending = opening;
  opening = null;
  // Closing fails every request still pending on the session with -32000 "Connection closed" and
  // cancels them at the proxy. No DELETE is sent; the server lets its side expire.
  if (pending) void pending.client.close().catch(() => undefined);
  if (open) await open.client.close();
}

/** Closes the session; the next call opens its session at `url`. */
export async function setEndpoint(url: string): Promise<void> {
  const closing = closeSession();
  // Set before waiting, so no call can open a session at the old endpoint in between.
  endpointUrl = url;
  await closing;
}

/** The page's one receiver of states the server reports as changed; a new one replaces the old. */
export function setPetStateListener(listener: ((state: PetState) => void) | null): void {
  petStateListener = listener;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/**
 * The subscribed pet's state: "pet://current/state" read on the page's session. Never fails: any
 * failure on the way (no session, a failed read, no contents, no text, text that is not a JSON
 * object) gives null.
 */
export async function readPetState(): Promise<PetState | null> {
  try {
    return await withSession(async (s) => {
      const result = await s.readResource(PET_STATE_URI);
      const text = (result.contents[0] as { text?: unknown } | undefined)?.text;
      if (typeof text !== "string") throw new Error("pet state has no text");
      const state: unknown = JSON.parse(text);
      return isObject(state) ? (state as PetState) : null;
    });
  } catch {
    return null;
  }
}

function onPetStateChanged(): void {
  if (!petStateListener) return;
  void readPetState().then((state) => {
    if (!state || !petStateListener) return;
    try {
      petStateListener(state);
    } catch (e) {
      console.error("[service] pet state listener failed:", e);
    }
  });
}

// Test support: a pet server built on the official MCP SDK's server side, answering web-standard
// Requests in-process, and a fake of the native request proxy that hands each proxied request to
// the server registered for its URL. Nothing here ships in a page bundle.
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { WebStandardStreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/webStandardStreamableHttp.js";
import {
  CallToolRequestSchema,
  InitializeRequestSchema,
  McpError,
  ReadResourceRequestSchema,
  type CallToolResult,
  type ServerNotification,
} from "@modelcontextprotocol/sdk/types.js";
import type { ProxyRequest, ProxyResponse } from "../../bridge/http";

export interface ToolContext {
  /** Which opening of a session (counting from 1) the call arrived on. */
  session: number;
  notify(notification: ServerNotification): Promise<void>;
  /** Makes this session's "pet://current/state" read the given text. */
  setState(text: string): void;
}

export type ToolHandler = (
  args: Record<string, unknown>,
  ctx: ToolContext,
) => CallToolResult | Promise<CallToolResult>;

export const ok = (text = "ok"): CallToolResult => ({ content: [{ type: "text", text }] });

export class InProcessService {
  /** Tool handlers by name; a missing tool answers with an "unknown tool" error. */
  tools: Record<string, ToolHandler> = {};
  /** The "pet://current/state" text of a session that has none of its own; null: no contents. */
  defaultState: string | null = null;
  /**
   * When set, a session with no state of its own (no pet subscribed) answers its read as the
   * bundled pet service does: a resource-not-found error whose text names the session.
   */
  refuseUnsubscribed = false;
  /** When false the server never sends "mcp-session-id" (a fresh transport per request). */
  stateful = true;
  /** When set, initialize answers this revision instead of the client's. */
  protocolVersion: string | undefined;
  /** How many times "initialize" arrived. */
  initializeCount = 0;
  /** While set, every request waits for it before it is handled. */
  hold: Promise<void> | null = null;
  /** Tool names in the order their calls arrived, with the session number. */
  readonly calls: { name: string; session: number }[] = [];

  private readonly sessions = new Map<string, WebStandardStreamableHTTPServerTransport>();
  private readonly states = new Map<number, string>();

  constructor(readonly url: string) {}

  /** Forgets every session, as a restarted server would: their ids now answer 404. */
  dropSessions(): void {
    this.sessions.clear();
  }

  private newServer(): Server {
    const server = new Server(
      { name: "in-process-pet", version: "1.0.0" },
      { capabilities: { tools: {}, resources: {} } },
    );
    let session = 0;
    server.setRequestHandler(InitializeRequestSchema, (req) => {
      session = ++this.initializeCount;
      return {
        protocolVersion: this.protocolVersion ?? req.params.protocolVersion,
        capabilities: { tools: {}, resources: {} },
        serverInfo: { name: "in-process-pet", version: "1.0.0" },
      };
    });
    server.setRequestHandler(CallToolRequestSchema, async (req, extra) => {
      this.calls.push({ name: req.params.name, session });
      const handler = this.tools[req.params.name];
      if (!handler) throw new McpError(-32602, `unknown tool ${req.params.name}`);
      return handler(req.params.arguments ?? {}, {
        session,
        notify: (n) => extra.sendNotification(n),
        setState: (text) => void this.states.set(session, text),
      });
    });
    server.setRequestHandler(ReadResourceRequestSchema, (req) => {
      if (this.refuseUnsubscribed && !this.states.has(session))
        throw new McpError(
          -32002,
          "Resource not found: this session has no pet yet; call pet_subscribe first",
        );
      const text = this.states.get(session) ?? this.defaultState;
      return {
        contents:
          text === null ? [] : [{ uri: req.params.uri, mimeType: "application/json", text }],
      };
    });
    return server;
  }

  async handle(request: Request): Promise<Response> {
    if (this.hold) await this.hold;
    if (!this.stateful) {
      const transport = new WebStandardStreamableHTTPServerTransport({
        sessionIdGenerator: undefined,
      });
      await this.newServer().connect(transport);
      return transport.handleRequest(request);
    }
    const id = request.headers.get("mcp-session-id");
    if (id) {
      const transport = this.sessions.get(id);
      if (!transport) {
        return Response.json(
          { jsonrpc: "2.0", error: { code: -32001, message: "Session not found" }, id: null },
          { status: 404 },
        );
      }
      return transport.handleRequest(request);
    }
    const transport = new WebStandardStreamableHTTPServerTransport({
      sessionIdGenerator: () => crypto.randomUUID(),
      onsessioninitialized: (sid) => void this.sessions.set(sid, transport),
    });
    await this.newServer().connect(transport);
    return transport.handleRequest(request);
  }
}

/** Everything the fake proxy was asked to send, with the headers as a plain record. */
export interface ProxiedRequest {
  method: string;
  url: string;
  headers: Record<string, string>;
  body: string;
}

function aborted(): DOMException {
  return new DOMException("The operation was aborted.", "AbortError");
}

/**
 * A stand-in for the native proxy: a request to a registered URL goes to that service, anything
 * else is refused like a destination outside the proxy's scope. Aborting cancels the request.
 */
export function fakeProxy(services: InProcessService[], log: ProxiedRequest[]) {
  return async (req: ProxyRequest): Promise<ProxyResponse> => {
    const body = req.body ? new TextDecoder().decode(req.body) : "";
    log.push({ method: req.method, url: req.url, headers: Object.fromEntries(req.headers), body });
    const service = services.find((s) => s.url === req.url);
    if (!service) throw new Error(`proxy refused ${req.url}`);
    const { signal } = req;
    if (signal?.aborted) throw aborted();
    const exchange = (async () => {
      const res = await service.handle(
        new Request(req.url, {
          method: req.method,
          headers: req.headers,
          body: req.body && new Uint8Array(req.body),
        }),
      );
      return {
        status: res.status,
        statusText: res.statusText,
        url: req.url,
        headers: [...res.headers] as [string, string][],
        body: new Uint8Array(await res.arrayBuffer()),
      };
    })();
    if (!signal) return exchange;
    return new Promise<ProxyResponse>((resolve, reject) => {
      signal.addEventListener("abort", () => reject(aborted()), { once: true });
      exchange.then(resolve, reject);
    });
  };
}

/** Waits until `condition` holds, failing after `ms`. */
export async function until(condition: () => boolean, ms = 5000): Promise<void> {
  const deadline = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error("condition not reached in time");
    await new Promise((r) => setTimeout(r, 5));
  }
}

// The peer of `nubo-server service` in the server benchmark: the official MCP SDK's TypeScript
// server over Streamable HTTP (one transport per session, as its documentation sets it up), with
// the one tool the benchmark calls, answering exactly as the local pet service does for a sign-in
// code it does not know.
//
//   node sdk-server.js PORT      prints "listening on http://127.0.0.1:PORT/mcp"
import { randomUUID } from "node:crypto";
import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { isInitializeRequest } from "@modelcontextprotocol/sdk/types.js";
import { z } from "zod";

const EXPIRED = { status: "expired", message: "二维码已过期，请重试。" };

function makeServer(): McpServer {
  const server = new McpServer({ name: "nubo-bench-sdk-server", version: "1.0.0" });
  server.tool(
    "auth_qr_poll",
    "查询扫码登录的结果：waiting、ok（附 token 和宠物）、empty（附可领养的宠物）或 expired。",
    { scene_id: z.string() },
    async () => ({ content: [{ type: "text", text: JSON.stringify(EXPIRED) }] }),
  );
  return server;
}

const transports = new Map<string, StreamableHTTPServerTransport>();

async function readJson(req: IncomingMessage): Promise<unknown> {
  const chunks: Buffer[] = [];
  for await (const c of req) chunks.push(c as Buffer);
  return chunks.length ? JSON.parse(Buffer.concat(chunks).toString("utf8")) : undefined;
}

async function handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
  if (!req.url?.startsWith("/mcp")) {
    res.writeHead(404).end();
    return;
  }
  const sessionId = req.headers["mcp-session-id"] as string | undefined;
  const body = req.method === "POST" ? await readJson(req) : undefined;
  let transport = sessionId ? transports.get(sessionId) : undefined;
  if (!transport) {
    if (sessionId || req.method !== "POST" || !isInitializeRequest(body)) {
      res.writeHead(400, { "Content-Type": "application/json" });
      res.end(
        JSON.stringify({
          jsonrpc: "2.0",
          error: { code: -32000, message: "Bad Request: no valid session" },
          id: null,
        }),
      );
      return;
    }
    const created = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: true,
      onsessioninitialized: (id) => void transports.set(id, created),
    });
    created.onclose = () => {
      if (created.sessionId) transports.delete(created.sessionId);
    };
    await makeServer().connect(created);
    transport = created;
  }
  await transport.handleRequest(req, res, body);
}

const port = Number(process.argv[2] ?? 0);
const http = createServer((req, res) => {
  handle(req, res).catch((e) => {
    if (!res.headersSent) res.writeHead(500).end(String(e));
  });
});
http.listen(port, "127.0.0.1", () => {
  const addr = http.address();
  const actual = typeof addr === "object" && addr ? addr.port : port;
  console.log(`listening on http://127.0.0.1:${actual}/mcp`);
});
process.on("SIGTERM", () => http.close(() => process.exit(0)));

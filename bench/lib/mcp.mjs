// The official MCP SDK client against the local pet service, as the bench's scripts use it.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

export async function connect(mcpUrl, name = "nubo-bench") {
  const client = new Client({ name, version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(new URL(mcpUrl));
  await client.connect(transport);
  return {
    client,
    call: (tool, args) => client.callTool({ name: tool, arguments: args }),
    close: async () => {
      await transport.terminateSession().catch(() => {});
      await client.close();
    },
  };
}

export function jsonResult(r) {
  const first = r.content.find((c) => c.type === "text");
  if (!first?.text) throw new Error(`no text in tool result: ${JSON.stringify(r)}`);
  return JSON.parse(first.text);
}

// Signs in by QR the way a phone confirms it: the confirmation page's button for an account with
// one pet, then one poll.
export async function signIn(mcpUrl) {
  const origin = new URL(mcpUrl).origin;
  const svc = await connect(mcpUrl);
  try {
    const qr = jsonResult(await svc.call("auth_qr_create", {}));
    const pageUrl = `${origin}/login/confirm?scene=${qr.scene_id}`;
    const html = await (await fetch(pageUrl)).text();
    const form = [
      ...html.matchAll(/<form method="post" action="([^"]+)">([\s\S]*?)<\/form>/g),
    ].find((f) => f[2].includes('name="choice" value="new_one"'));
    if (!form) throw new Error(`no sign-in button on ${pageUrl}`);
    const unescape = (s) =>
      s
        .replace(/&quot;/g, '"')
        .replace(/&#39;/g, "'")
        .replace(/&lt;/g, "<")
        .replace(/&gt;/g, ">")
        .replace(/&amp;/g, "&");
    const fields = new URLSearchParams();
    for (const m of form[2].matchAll(/<input type="hidden" name="([^"]+)" value="([^"]*)">/g))
      fields.append(m[1], unescape(m[2]));
    const res = await fetch(new URL(unescape(form[1]), pageUrl), {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded", Origin: origin },
      body: fields.toString(),
    });
    if (res.status !== 200) throw new Error(`sign-in confirmation answered ${res.status}`);
    const answer = jsonResult(await svc.call("auth_qr_poll", { scene_id: qr.scene_id }));
    if (answer.status !== "ok" || !answer.pets?.length)
      throw new Error(`sign-in answered ${JSON.stringify(answer)}`);
    return { token: answer.token, pet: answer.pets[0] };
  } finally {
    await svc.close();
  }
}

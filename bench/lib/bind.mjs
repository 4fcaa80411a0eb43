// Signs in to the local pet service and stores the binding in the given HOME through the test
// build `nubo-automation` (WebKitWebDriver), so that the shipped program started later with that
// HOME shows a bound pet that subscribes and refreshes.
//
//   node bind.mjs MCP_URL NUBO_AUTOMATION_BIN ENV_JSON   -> prints {"pet_id":..,"token":..}
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { signIn } from "./mcp.mjs";

const [mcpUrl, bin, envJson] = process.argv.slice(2);
const env = JSON.parse(envJson);

const freePort = () =>
  new Promise((resolve) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

async function waitFor(cond, ms, what) {
  const deadline = Date.now() + ms;
  let last;
  while (Date.now() < deadline) {
    try {
      const v = await cond();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
}

const { token, pet } = await signIn(mcpUrl);
const port = await freePort();
const driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
  env,
  stdio: "inherit",
  detached: true,
});
const base = `http://127.0.0.1:${port}`;
const wd = async (method, path, body) => {
  const r = await fetch(base + path, {
    method,
    headers: { "Content-Type": "application/json" },
    body: body && JSON.stringify(body),
  });
  const j = await r.json();
  if (!r.ok) throw new Error(`${method} ${path}: ${JSON.stringify(j.value)}`);
  return j.value;
};
try {
  await waitFor(() => fetch(base + "/status").then((r) => r.ok), 15000, "WebKitWebDriver");
  const session = await wd("POST", "/session", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: bin, args: [] } } },
  });
  const sid = session.sessionId;
  const pathOf = async (h) => {
    await wd("POST", `/session/${sid}/window`, { handle: h });
    return wd("POST", `/session/${sid}/execute/sync`, {
      script: "return location.pathname",
      args: [],
    });
  };
  const handle = await waitFor(
    async () => {
      for (const h of await wd("GET", `/session/${sid}/window/handles`))
        if ((await pathOf(h)) === "/") return h;
      return undefined;
    },
    30000,
    "the pet view",
  );
  await wd("POST", `/session/${sid}/window`, { handle });
  const binding = { token, active_pet_id: pet.id, active_pet: pet };
  await wd("POST", `/session/${sid}/execute/sync`, {
    script:
      "localStorage.setItem('nubo_binding', arguments[0]); return localStorage.getItem('nubo_binding') !== null;",
    args: [JSON.stringify(binding)],
  });
  // The program refuses to close its windows, so ending the session may report a missing window.
  await wd("DELETE", `/session/${sid}`).catch(() => {});
  console.log(JSON.stringify({ pet_id: pet.id, token }));
} finally {
  try {
    process.kill(-driver.pid, "SIGTERM");
  } catch {}
}
process.exit(0);

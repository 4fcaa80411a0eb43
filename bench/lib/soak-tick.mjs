// One minute's traffic of the soak: a chat and a poke for the bound pet through the local pet
// service's MCP tools, with the official SDK client.
//   node soak-tick.mjs MCP_URL TOKEN PET_ID N
import { connect } from "./mcp.mjs";

const [mcpUrl, token, petId, n] = process.argv.slice(2);
const pet_id = Number(petId);
const svc = await connect(mcpUrl, "nubo-bench-soak");
try {
  const chat = await svc.call("pet_chat", {
    token,
    pet_id,
    session_id: "bench-soak",
    message: `你好 ${n}`,
  });
  const poke = await svc.call("pet_interact", { token, pet_id, type: "poke" });
  if (chat.isError || poke.isError)
    throw new Error(`tool error: ${JSON.stringify({ chat, poke })}`);
} finally {
  await svc.close();
}

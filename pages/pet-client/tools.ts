// The pet service's operations. Each runs inside withSession and parses its result inside the
// session call, so an unreadable result is a failure of the call like any other.
import { withSession, type ToolResult } from "./session";
import type { AuthPollResult, GoogleLoginStart, PetId, QrLoginSession } from "./types";

/** The "text" values of a list's text items ({type: "text", text: <text>}), in order. */
export function textItems(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  const out: string[] = [];
  for (const item of value) {
    if (typeof item === "object" && item !== null) {
      const { type, text } = item as { type?: unknown; text?: unknown };
      if (type === "text" && typeof text === "string") out.push(text);
    }
  }
  return out;
}

/**
 * The value of a sign-in tool's result: the first text item of "content", parsed as JSON.
 * The "isError" flag is not looked at; an error whose text is JSON is returned like any other.
 */
export function jsonToolResult(result: ToolResult): unknown {
  const first = textItems(result.content)[0];
  if (!first) throw new Error("missing tool result content");
  return JSON.parse(first);
}

function parsedReplyPieces(text: string): string[] {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return [];
  }
  if (Array.isArray(parsed)) return textItems(parsed);
  if (typeof parsed === "object" && parsed !== null)
    return textItems((parsed as { messages?: unknown }).messages);
  return [];
}

/**
 * The pieces of a chat reply: the first non-empty of (1) the text items of structuredContent,
 * (2) those of structuredContent.messages, (3) the only content item's text parsed as JSON (a list
 * of text items, or an object with "messages"), (4) the text items of content.
 */
export function replyPieces(result: ToolResult): string[] {
  const structured = result.structuredContent;
  const fromStructured = textItems(structured);
  if (fromStructured.length > 0) return fromStructured;
  if (typeof structured === "object" && structured !== null) {
    const fromMessages = textItems((structured as { messages?: unknown }).messages);
    if (fromMessages.length > 0) return fromMessages;
  }
  const content = result.content;
  if (Array.isArray(content) && content.length === 1) {
    const only = textItems(content);
    if (only.length === 1) {
      const fromJson = parsedReplyPieces(only[0]);
      if (fromJson.length > 0) return fromJson;
    }
  }
  return textItems(content);
}

const jsonTool = <T>(name: string, args: Record<string, unknown>): Promise<T> =>
  withSession(async (s) => jsonToolResult(await s.callTool(name, args)) as T);

// Pet tools: any tool result counts as success, whatever its content or "isError".
const unreadTool = (name: string, args: Record<string, unknown>): Promise<void> =>
  withSession(async (s) => void (await s.callTool(name, args)));

export function createQrLogin(): Promise<QrLoginSession> {
  return jsonTool("auth_qr_create", {});
}

export function pollQrLogin(sceneId: string): Promise<AuthPollResult> {
  return jsonTool("auth_qr_poll", { scene_id: sceneId });
}

export function startGoogleLogin(sessionId: string): Promise<GoogleLoginStart> {
  return jsonTool("auth_google_start", { session_id: sessionId });
}

export function pollGoogleLogin(sessionId: string): Promise<AuthPollResult> {
  return jsonTool("auth_google_poll", { session_id: sessionId });
}

export function selectPet(token: string, petId: PetId, deviceId: string): Promise<void> {
  return unreadTool("pet_select", { token, pet_id: petId, device_id: deviceId });
}

export function adoptPet(token: string, petId: PetId, deviceId: string): Promise<void> {
  return unreadTool("pet_adopt", { token, pet_id: petId, device_id: deviceId });
}

/** Makes the session report this pet under "pet://current/state" (and notify its changes). */
export function subscribePet(token: string, petId: PetId): Promise<void> {
  return unreadTool("pet_subscribe", { token, pet_id: petId });
}

// The state is a resource of the session, not a tool: it is read where the session lives.
export { readPetState } from "./session";

/**
 * Sends one chat message and yields the reply's pieces in order. The call starts when iteration
 * starts and waits for the whole tool result; an unusable result gives no pieces, not a failure.
 */
export async function* chatWithPet(
  token: string,
  petId: PetId,
  sessionId: string,
  message: string,
): AsyncIterable<string> {
  const pieces = await withSession(async (s) =>
    replyPieces(
      await s.callTool("pet_chat", { token, pet_id: petId, session_id: sessionId, message }),
    ),
  );
  yield* pieces;
}

/** Pokes the pet (the program sends only the type "poke"). */
export function interactWithPet(token: string, petId: PetId, type: string): Promise<void> {
  return unreadTool("pet_interact", { token, pet_id: petId, type });
}

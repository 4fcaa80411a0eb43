// What the pages remember between runs: the binding (signed-in user and desktop pet), each pet's
// chat history, and the device identity.
//
// The user's token never sits in local storage (plain text on disk): it lives in the system's
// secret store, and "nubo_binding" holds the rest of the binding. A binding stored with its token
// inside (older versions) is moved over the first time it is read.
import { emit, listen } from "../bridge/events";
import { deleteSecret, getSecret, setSecret } from "../bridge/secret";
import { loadKvFile } from "../bridge/kv-files";
import type { Binding, ChatMessage, PetId } from "./types";

export const BINDING_KEY = "nubo_binding";
/** The secret store's key for the binding's token. */
export const TOKEN_SECRET_KEY = "nubo_token";
export const CHAT_HISTORY_PREFIX = "nubo_chat_";
/** How many chat messages a pet's history keeps. */
export const CHAT_HISTORY_LIMIT = 100;
export const BINDING_UPDATED = "binding-updated";

const DEVICE_FILE = "device.json";
const DEVICE_ID_KEY = "device_id";

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function withoutToken(record: Record<string, unknown>): Record<string, unknown> {
  const { token: _token, ...rest } = record;
  return rest;
}

/**
 * What the stored binding reads as: "signed-in" with the token; "signed-out" when there is no
 * binding, it is unreadable, or the secret store holds no token for it; "unanswered" when the
 * secret store failed or did not answer in time (a keyring still locked at login): the binding's
 * pet is known, its token (left empty) not yet, and a later read may give it. Never fails.
 */
export type BindingRead =
  | { status: "signed-in"; binding: Binding }
  | { status: "signed-out" }
  | { status: "unanswered"; binding: Binding };

export async function readBinding(): Promise<BindingRead> {
  const signedOut = { status: "signed-out" } as const;
  let rest: Record<string, unknown>;
  let token: unknown;
  try {
    const text = localStorage.getItem(BINDING_KEY);
    if (!text) return signedOut;
    const stored: unknown = JSON.parse(text);
    if (!isObject(stored) || stored.active_pet_id === undefined) return signedOut;
    rest = withoutToken(stored);
    if (typeof stored.token === "string" && stored.token !== "") {
      token = stored.token;
      try {
        await setSecret(TOKEN_SECRET_KEY, stored.token);
        localStorage.setItem(BINDING_KEY, JSON.stringify(rest));
      } catch {
        // The secret store did not take it: keep the old form and move it over on a later read.
      }
    }
  } catch {
    return signedOut;
  }
  if (token === undefined) {
    try {
      token = await getSecret(TOKEN_SECRET_KEY);
    } catch {
      return { status: "unanswered", binding: { token: "", ...rest } as Binding };
    }
  }
  if (typeof token !== "string" || token === "") return signedOut;
  return { status: "signed-in", binding: { token, ...rest } as Binding };
}

/**
 * The stored binding, token included, or null when there is none or its token is not available
 * (also while the secret store does not answer). Never fails.
 */
export async function loadBinding(): Promise<Binding | null> {
  const read = await readBinding();
  return read.status === "signed-in" ? read.binding : null;
}

/**
 * Stores `binding`, replacing the old one: the token in the secret store (written only when it
 * changed; never when it is empty, as in a binding read while the store did not answer),
 * everything else under "nubo_binding". A storage failure goes to the caller and leaves
 * the old binding and token as they were.
 */
export async function saveBinding(binding: Binding): Promise<void> {
  if (binding.token === "") {
    // Read while the secret store did not answer: the token it holds is still this binding's, and
    // writing the empty one over it would sign the user out.
    localStorage.setItem(BINDING_KEY, JSON.stringify(withoutToken(binding)));
    return;
  }
  // A secret store that cannot say what it holds is written to all the same.
  const previous = await getSecret(TOKEN_SECRET_KEY).catch(() => undefined);
  const changed = previous !== binding.token;
  if (changed) await setSecret(TOKEN_SECRET_KEY, binding.token);
  try {
    localStorage.setItem(BINDING_KEY, JSON.stringify(withoutToken(binding)));
  } catch (e) {
    // Never leave the old binding paired with the new token.
    if (changed) {
      await (
        previous ? setSecret(TOKEN_SECRET_KEY, previous) : deleteSecret(TOKEN_SECRET_KEY)
      ).catch(() => undefined);
    }
    throw e;
  }
}

/** Forgets the binding and its token. */
export async function clearBinding(): Promise<void> {
  localStorage.removeItem(BINDING_KEY);
  try {
    await deleteSecret(TOKEN_SECRET_KEY);
  } catch (e) {
    // Signed out already (no binding is stored); a token left behind stays in the secret store.
    console.error(
      "[binding] removing the stored token failed:",
      e instanceof Error ? e.message : String(e),
    );
  }
}

function chatKey(petId: PetId): string {
  return CHAT_HISTORY_PREFIX + String(petId);
}

/** The pet's chat history, oldest first; empty when there is none or it is unreadable. */
export function loadChatHistory(petId: PetId): ChatMessage[] {
  try {
    const list: unknown = JSON.parse(localStorage.getItem(chatKey(petId)) ?? "[]");
    return Array.isArray(list) ? (list as ChatMessage[]) : [];
  } catch {
    return [];
  }
}

/** Stores the latest 100 entries of the pet's chat history. */
export function saveChatHistory(petId: PetId, messages: ChatMessage[]): void {
  localStorage.setItem(chatKey(petId), JSON.stringify(messages.slice(-CHAT_HISTORY_LIMIT)));
}

function uuidV4(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

async function readOrMakeDeviceId(): Promise<string> {
  const file = await loadKvFile(DEVICE_FILE);
  const stored = await file.get<unknown>(DEVICE_ID_KEY);
  if (typeof stored === "string" && stored !== "") return stored;
  const id = uuidV4().toLowerCase();
  await file.set(DEVICE_ID_KEY, id);
  await file.save();
  return id;
}

// Calls within the page run one after the other, so two first calls cannot make two identities.
let deviceIdTurn: Promise<unknown> = Promise.resolve();

/** This installation's identity, made and saved on first use. Failures of its file go to the caller. */
export function getDeviceId(): Promise<string> {
  const run = deviceIdTurn.then(readOrMakeDeviceId);
  deviceIdTurn = run.catch(() => undefined);
  return run;
}

/** Tells every window that a newly chosen pet's binding was stored; resolves once sent. */
export async function broadcastBindingUpdated(): Promise<void> {
  await emit(BINDING_UPDATED, {});
}

/** Calls `handler` on every "binding-updated"; resolves with a function that stops listening. */
export function onBindingUpdated(handler: () => void): Promise<() => void> {
  return listen(BINDING_UPDATED, () => handler());
}

// A pet's conversation as the page holds it, apart from any view: the stored history plus the
// exchange on its way. A send outlives the view that started it: its reply is written into the
// conversation and the history is saved when it lands, whether that view is still open or not, and
// a view opened meanwhile shows the same conversation and follows it to the end.
//
// Runs on the page's single thread. Storage failures are logged, never thrown: the conversation
// on screen stays as it is.
import { CHAT_HISTORY_LIMIT, chatWithPet, loadChatHistory, saveChatHistory } from "../pet-client";
import type { ChatMessage, PetId } from "../pet-client";

/** Text shown in the pet's bubble when the chat call failed. */
export const CHAT_FAILED_TEXT = "（宠物暂时无法回复）";

export class PetChat {
  private list: ChatMessage[];
  private busy = false;
  private listeners = new Set<() => void>();

  constructor(readonly petId: PetId) {
    this.list = readHistory(petId);
  }

  /** The conversation, oldest first; a new list after each change. */
  get messages(): readonly ChatMessage[] {
    return this.list;
  }

  /** Whether a message is on its way (one at a time per pet). */
  get sending(): boolean {
    return this.busy;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  /**
   * Sends `text` (already trimmed, not empty) and writes the reply's pieces into the conversation
   * as they come; the failure text when the call fails. Resolves once the history is saved; does
   * nothing while another message is on its way.
   */
  async send(token: string, conversationId: string, text: string): Promise<void> {
    if (this.busy || text === "") return;
    this.busy = true;
    inFlight.set(chatKey(this.petId), this);
    this.set([...this.list, { role: "user", text }, { role: "pet", text: "" }]);
    const at = this.list.length - 1;
    const replace = (replyText: string) => {
      const next = this.list.slice();
      next[at] = { role: "pet", text: replyText };
      this.set(next);
    };
    let reply = "";
    try {
      for await (const piece of chatWithPet(token, this.petId, conversationId, text)) {
        reply += piece;
        replace(reply);
      }
    } catch {
      replace(CHAT_FAILED_TEXT);
    } finally {
      this.busy = false;
      inFlight.delete(chatKey(this.petId));
      try {
        saveChatHistory(this.petId, this.list.slice(-CHAT_HISTORY_LIMIT));
      } catch (e) {
        console.error("[panel] saving chat history failed:", e);
      }
      this.set(this.list);
    }
  }

  private set(next: ChatMessage[]): void {
    this.list = next;
    for (const l of [...this.listeners]) l();
  }
}

// The conversations with a message on their way; every other one is read afresh from storage.
const inFlight = new Map<string, PetChat>();

function chatKey(petId: PetId): string {
  return `${typeof petId}:${String(petId)}`;
}

function readHistory(petId: PetId): ChatMessage[] {
  try {
    const stored = loadChatHistory(petId);
    return Array.isArray(stored) ? stored : [];
  } catch {
    return [];
  }
}

/** The pet's conversation: the one whose reply is on its way, else the stored history. */
export function petChat(petId: PetId): PetChat {
  return inFlight.get(chatKey(petId)) ?? new PetChat(petId);
}

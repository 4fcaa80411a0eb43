// The chat view's state and decisions: the pet's picture and name (from the latest state first,
// from the stored binding after that), and ChatController, which holds the text being typed and
// follows the pet's conversation, sending one message at a time.
import { interactWithPet } from "../pet-client";
import type { Binding, ChatMessage, PetId, PetState } from "../pet-client";
import { petChat, type PetChat } from "./chat-history";
import { Model } from "./model";
import { randomUuid } from "./util";

export type PetPicture = { kind: "image"; src: string } | { kind: "emoji"; text: string };

export function petPicture(petState: PetState | null, binding: Binding): PetPicture {
  const icon = petState?.appearance?.icon_url ?? binding.active_pet?.appearance?.icon_url;
  if (typeof icon === "string" && icon !== "") return { kind: "image", src: icon };
  const emoji = petState?.appearance?.emoji ?? binding.active_pet?.appearance?.emoji ?? "🐾";
  return { kind: "emoji", text: String(emoji) };
}

export function petName(petState: PetState | null, binding: Binding): string {
  return String(petState?.name ?? binding.active_pet?.name ?? "");
}

export interface ChatState {
  /** The text in the input box, as typed. */
  input: string;
  messages: readonly ChatMessage[];
  sending: boolean;
}

/**
 * Whether a key press sends: Enter alone, and not while an input method composes (Enter then
 * confirms the composition).
 */
export function sendsOnKey(e: KeyboardEvent): boolean {
  return e.key === "Enter" && !e.shiftKey && !e.isComposing && e.keyCode !== 229;
}

/** One chat view's state: one conversation id for the view's lifetime, the pet's conversation. */
export class ChatController extends Model<ChatState> {
  private readonly conversationId = randomUuid();

  constructor(private readonly chat: PetChat) {
    super({ input: "", messages: chat.messages, sending: chat.sending });
  }

  static forPet(petId: PetId): ChatController {
    return new ChatController(petChat(petId));
  }

  /** Follows the conversation until the returned function is called. */
  follow(): () => void {
    const sync = () => this.set({ messages: this.chat.messages, sending: this.chat.sending });
    sync();
    return this.chat.subscribe(sync);
  }

  /** Without the token (the secret store has not answered yet) there is nothing to send with. */
  blocked(token: string): boolean {
    return this.state.sending || token === "";
  }

  canSend(token: string): boolean {
    return !this.blocked(token) && this.state.input.trim() !== "";
  }

  setInput(input: string): void {
    this.set({ input });
  }

  /** Sends the trimmed input and clears the box; nothing when it is blank or sending is blocked. */
  send(token: string): void {
    if (!this.canSend(token)) return;
    const text = this.state.input.trim();
    this.set({ input: "" });
    void this.chat.send(token, this.conversationId, text);
  }

  /** A poke goes out also while a message is on its way; a failure is not reported. */
  poke(binding: Binding): void {
    interactWithPet(binding.token, binding.active_pet_id, "poke").catch(() => undefined);
  }
}

import { useEffect, useMemo, useRef } from "preact/hooks";
import type { Binding, PetState } from "../pet-client";
import { ChatController, petName, petPicture, sendsOnKey } from "./chat";
import type { PetPicture } from "./chat";
import { CHAT_SCROLL_DELAY_MS } from "./config";
import { useSubscribed } from "./useSubscribed";

export interface ChatViewProps {
  binding: Binding;
  petState: PetState | null;
}

/** What a screen reader says before each message: who said it. */
export const USER_SPEAKER = "我";
export function petSpeaker(name: string): string {
  return name === "" ? "宠物" : name;
}

// The pictures beside the pet's messages repeat what each message's spoken speaker says, so only
// the header's picture is exposed to assistive technology.
function Picture({ picture, name, small }: { picture: PetPicture; name: string; small?: boolean }) {
  if (picture.kind === "image")
    return small ? (
      <img class="np-row-icon" src={picture.src} alt="" aria-hidden="true" />
    ) : (
      <img class="np-chat-icon" src={picture.src} alt={name} />
    );
  return small ? (
    <span class="np-row-emoji" aria-hidden="true">
      {picture.text}
    </span>
  ) : (
    <span class="np-chat-emoji" role="img" aria-label={name}>
      {picture.text}
    </span>
  );
}

/** Scrolling glides unless the desktop asks for less motion. */
function scrollBehavior(): ScrollBehavior {
  return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches
    ? "auto"
    : "smooth";
}

export function ChatView({ binding, petState }: ChatViewProps) {
  // Keyed by pet in the panel, so the conversation stays the same for the view's lifetime.
  const chat = useMemo(() => ChatController.forPet(binding.active_pet_id), [binding.active_pet_id]);
  const s = useSubscribed(chat);
  const listRef = useRef<HTMLDivElement>(null);
  const blocked = chat.blocked(binding.token);

  useEffect(() => chat.follow(), [chat]);

  // Every change of the conversation scrolls to its end a moment later, also while a reply streams
  // in faster than that; leaving the view cancels what is still due.
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const t = setTimeout(() => {
      timers.current.delete(t);
      const el = listRef.current;
      if (!el) return;
      if (typeof el.scrollTo === "function")
        el.scrollTo({ top: el.scrollHeight, behavior: scrollBehavior() });
      else el.scrollTop = el.scrollHeight;
    }, CHAT_SCROLL_DELAY_MS);
    timers.current.add(t);
  }, [s.messages, s.sending]);
  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach(clearTimeout);
  }, []);

  const onKeyDown = (e: KeyboardEvent) => {
    if (!sendsOnKey(e)) return;
    e.preventDefault();
    chat.send(binding.token);
  };

  const picture = petPicture(petState, binding);
  const name = petName(petState, binding);

  return (
    <div class="np-chat">
      <div class="np-chat-header">
        <Picture picture={picture} name={name} />
        <span class="np-chat-name">{name}</span>
        <button
          class="np-poke"
          title="戳一下"
          aria-label="戳一下"
          onClick={() => chat.poke(binding)}
        >
          <span aria-hidden="true">👆</span>
        </button>
      </div>
      {/* A polite live log: each message is announced once, when its row is added, with its
          speaker (drawn nowhere, see .np-bubble::before); a reply is read whole, not piece by
          piece. */}
      <div
        class="np-messages"
        ref={listRef}
        role="log"
        aria-live="polite"
        aria-label={"和" + petSpeaker(name) + "的对话"}
      >
        {s.messages.length === 0 ? (
          <div class="np-chat-empty">和你的宠物打个招呼吧～</div>
        ) : (
          s.messages.map((m, i) => {
            if (m.role === "user")
              return (
                <div key={i} class="np-row np-row-user">
                  <div class="np-bubble np-bubble-user" data-speaker={USER_SPEAKER + "："}>
                    {m.text}
                  </div>
                </div>
              );
            // The reply being written is hidden from assistive technology and, once complete,
            // put in as a new row: a live log announces rows added, not a hidden row shown.
            const writing = s.sending && i === s.messages.length - 1;
            return (
              <div
                key={writing ? `${i}-writing` : i}
                class="np-row np-row-pet"
                aria-hidden={writing ? "true" : undefined}
              >
                <Picture picture={picture} name={name} small />
                <div class="np-bubble np-bubble-pet" data-speaker={petSpeaker(name) + "："}>
                  {m.text}
                  {s.sending && m.text === "" ? (
                    <span class="np-cursor" aria-hidden="true">
                      ▋
                    </span>
                  ) : null}
                </div>
              </div>
            );
          })
        )}
      </div>
      <div class="np-input-row">
        <textarea
          class="np-input"
          rows={2}
          placeholder="说点什么…"
          aria-label={"发给" + petSpeaker(name) + "的消息"}
          value={s.input}
          disabled={blocked}
          onInput={(e) => chat.setInput((e.currentTarget as HTMLTextAreaElement).value)}
          onKeyDown={onKeyDown}
        />
        <button
          class="np-send"
          disabled={!chat.canSend(binding.token)}
          onClick={() => chat.send(binding.token)}
        >
          发送
        </button>
      </div>
    </div>
  );
}

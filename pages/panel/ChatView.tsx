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

function Picture({ picture, name, small }: { picture: PetPicture; name: string; small?: boolean }) {
  if (picture.kind === "image")
    return <img class={small ? "np-row-icon" : "np-chat-icon"} src={picture.src} alt={name} />;
  return <span class={small ? "np-row-emoji" : "np-chat-emoji"}>{picture.text}</span>;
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
        el.scrollTo({ top: el.scrollHeight, behavior: "smooth" });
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
        <button class="np-poke" title="戳一下" onClick={() => chat.poke(binding)}>
          👆
        </button>
      </div>
      <div class="np-messages" ref={listRef}>
        {s.messages.length === 0 ? (
          <div class="np-chat-empty">和你的宠物打个招呼吧～</div>
        ) : (
          s.messages.map((m, i) =>
            m.role === "user" ? (
              <div key={i} class="np-row np-row-user">
                <div class="np-bubble np-bubble-user">{m.text}</div>
              </div>
            ) : (
              <div key={i} class="np-row np-row-pet">
                <Picture picture={picture} name={name} small />
                <div class="np-bubble np-bubble-pet">
                  {m.text}
                  {s.sending && m.text === "" ? <span class="np-cursor">▋</span> : null}
                </div>
              </div>
            ),
          )
        )}
      </div>
      <div class="np-input-row">
        <textarea
          class="np-input"
          rows={2}
          placeholder="说点什么…"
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

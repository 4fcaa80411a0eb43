import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { interactWithPet } from "../pet-client";
import type { Binding, PetState } from "../pet-client";
import { petName, petPicture } from "./chat";
import type { PetPicture } from "./chat";
import { petChat } from "./chat-history";
import { CHAT_SCROLL_DELAY_MS } from "./config";
import { randomUuid } from "./util";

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
  const chat = useMemo(() => petChat(binding.active_pet_id), [binding.active_pet_id]);
  const [, redraw] = useState(0);
  const [inputText, setInputText] = useState("");
  const conversationId = useMemo(randomUuid, []);
  const listRef = useRef<HTMLDivElement>(null);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const { messages, sending } = chat;
  // Without the token (the secret store has not answered yet) there is nothing to send with.
  const blocked = sending || binding.token === "";

  const scrollToBottom = () => {
    const t = setTimeout(() => {
      timers.current.delete(t);
      const el = listRef.current;
      if (!el) return;
      if (typeof el.scrollTo === "function")
        el.scrollTo({ top: el.scrollHeight, behavior: "smooth" });
      else el.scrollTop = el.scrollHeight;
    }, CHAT_SCROLL_DELAY_MS);
    timers.current.add(t);
  };

  useEffect(() => {
    scrollToBottom();
    const stop = chat.subscribe(() => {
      redraw((n) => n + 1);
      scrollToBottom();
    });
    const pending = timers.current;
    return () => {
      stop();
      pending.forEach(clearTimeout);
    };
  }, [chat]);

  const send = () => {
    const text = inputText.trim();
    if (!text || blocked) return;
    setInputText("");
    void chat.send(binding.token, conversationId, text);
  };

  const poke = () => {
    interactWithPet(binding.token, binding.active_pet_id, "poke").catch(() => undefined);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    // While an input method composes, Enter confirms the composition and must not send.
    if (e.key !== "Enter" || e.shiftKey || e.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    send();
  };

  const picture = petPicture(petState, binding);
  const name = petName(petState, binding);

  return (
    <div class="np-chat">
      <div class="np-chat-header">
        <Picture picture={picture} name={name} />
        <span class="np-chat-name">{name}</span>
        <button class="np-poke" title="戳一下" onClick={poke}>
          👆
        </button>
      </div>
      <div class="np-messages" ref={listRef}>
        {messages.length === 0 ? (
          <div class="np-chat-empty">和你的宠物打个招呼吧～</div>
        ) : (
          messages.map((m, i) =>
            m.role === "user" ? (
              <div key={i} class="np-row np-row-user">
                <div class="np-bubble np-bubble-user">{m.text}</div>
              </div>
            ) : (
              <div key={i} class="np-row np-row-pet">
                <Picture picture={picture} name={name} small />
                <div class="np-bubble np-bubble-pet">
                  {m.text}
                  {sending && m.text === "" ? <span class="np-cursor">▋</span> : null}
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
          value={inputText}
          disabled={blocked}
          onInput={(e) => setInputText((e.currentTarget as HTMLTextAreaElement).value)}
          onKeyDown={onKeyDown}
        />
        <button class="np-send" disabled={blocked || inputText.trim() === ""} onClick={send}>
          发送
        </button>
      </div>
    </div>
  );
}

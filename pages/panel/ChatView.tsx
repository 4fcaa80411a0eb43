import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import {
  CHAT_HISTORY_LIMIT,
  chatWithPet,
  interactWithPet,
  loadChatHistory,
  saveChatHistory,
} from "../service";
import type { Binding, ChatMessage, PetState } from "../service";
import { CHAT_FAILED_TEXT, petName, petPicture } from "./chat";
import type { PetPicture } from "./chat";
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

function loadHistory(binding: Binding): ChatMessage[] {
  try {
    const stored = loadChatHistory(binding.active_pet_id);
    return Array.isArray(stored) ? stored : [];
  } catch {
    return [];
  }
}

export function ChatView({ binding, petState }: ChatViewProps) {
  const [messages, setMessagesState] = useState<ChatMessage[]>(() => loadHistory(binding));
  const [inputText, setInputText] = useState("");
  const [sending, setSending] = useState(false);
  const conversationId = useMemo(randomUuid, []);
  const listRef = useRef<HTMLDivElement>(null);
  // The send runs across many renders; these refs are what it reads and writes.
  const messagesRef = useRef(messages);
  const sendingRef = useRef(false);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  const setMessages = (next: ChatMessage[]) => {
    messagesRef.current = next;
    setMessagesState(next);
  };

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
    const pending = timers.current;
    return () => pending.forEach(clearTimeout);
  }, []);

  const send = async () => {
    const text = inputText.trim();
    if (!text || sendingRef.current) return;
    sendingRef.current = true;
    const { token, active_pet_id: petId } = binding;
    setInputText("");
    setMessages([...messagesRef.current, { role: "user", text }]);
    setSending(true);
    scrollToBottom();
    const at = messagesRef.current.length;
    setMessages([...messagesRef.current, { role: "pet", text: "" }]);
    const replaceReply = (replyText: string) => {
      const next = messagesRef.current.slice();
      next[at] = { role: "pet", text: replyText };
      setMessages(next);
    };
    let reply = "";
    try {
      for await (const piece of chatWithPet(token, petId, conversationId, text)) {
        reply += piece;
        replaceReply(reply);
        scrollToBottom();
      }
    } catch {
      replaceReply(CHAT_FAILED_TEXT);
    } finally {
      sendingRef.current = false;
      setSending(false);
      try {
        saveChatHistory(petId, messagesRef.current.slice(-CHAT_HISTORY_LIMIT));
      } catch (e) {
        console.error("[panel] saving chat history failed:", e);
      }
    }
  };

  const poke = () => {
    interactWithPet(binding.token, binding.active_pet_id, "poke").catch(() => undefined);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    // While an input method composes, Enter confirms the composition and must not send.
    if (e.key !== "Enter" || e.shiftKey || e.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    void send();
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
          disabled={sending}
          onInput={(e) => setInputText((e.currentTarget as HTMLTextAreaElement).value)}
          onKeyDown={onKeyDown}
        />
        <button
          class="np-send"
          disabled={sending || inputText.trim() === ""}
          onClick={() => void send()}
        >
          发送
        </button>
      </div>
    </div>
  );
}

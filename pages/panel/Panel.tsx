import { useEffect, useRef } from "preact/hooks";
import { currentWindow } from "../bridge";
import { AdopterView } from "./AdopterView";
import { ChatView } from "./ChatView";
import { PetList } from "./PetList";
import type { PanelController } from "./controller";
import { bannerDue, KEYRING_WAIT_TEXT } from "./controller";
import { focusFirstControl, focusInside, followInputModality } from "./focus";
import { SignInView } from "./SignInView";
import { useSubscribed } from "./useSubscribed";

function onTitleBarMouseDown(e: MouseEvent): void {
  if (e.button !== 0) return;
  if ((e.target as Element | null)?.closest?.("button")) return;
  currentWindow.startDragging().catch(() => undefined);
}

/** The names an assistive technology reads for the title bar's buttons, whose faces are glyphs. */
export const TITLE_BAR_NAMES = {
  unlink: "退出登录",
  close: "收起面板",
  quit: "退出程序",
} as const;

/**
 * Keyboard ways in and out: Escape hides the panel as its close button does; the first control of
 * the view takes the focus after a view change, and when the panel is shown with nothing focused.
 */
function useKeyboard(c: PanelController, view: string, body: { current: HTMLElement | null }) {
  useEffect(() => followInputModality(document), []);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      // Escape during an input method's composition cancels the composition only.
      if (e.key !== "Escape" || e.isComposing || e.defaultPrevented) return;
      e.preventDefault();
      c.closePanel();
    };
    const onShown = () => {
      if (document.hidden || focusInside(document)) return;
      focusFirstControl(body.current);
    };
    document.addEventListener("keydown", onKey);
    window.addEventListener("focus", onShown);
    document.addEventListener("visibilitychange", onShown);
    return () => {
      document.removeEventListener("keydown", onKey);
      window.removeEventListener("focus", onShown);
      document.removeEventListener("visibilitychange", onShown);
    };
  }, [c, body]);
  useEffect(() => {
    focusFirstControl(body.current);
  }, [view, body]);
}

export function Panel({ controller: c }: { controller: PanelController }) {
  const s = useSubscribed(c);
  const { binding } = s;
  const bodyRef = useRef<HTMLDivElement>(null);
  useKeyboard(c, s.view, bodyRef);

  let body = null;
  switch (s.view) {
    case "loading":
      body = <div class="np-loading">加载中…</div>;
      break;
    case "qr":
      body = <SignInView onPetsReady={c.handlePetsReady} onAdoptRequired={c.handleAdoptRequired} />;
      break;
    case "select":
      body = (
        <PetList
          pets={s.pendingPets}
          title="选择要一起生活的宠物"
          footerLabel="+ 去官网再领养一个"
          openAdoptionPage={() => c.openAdoptionPage()}
          onSelect={(pet) => c.selectFromList(pet)}
        />
      );
      break;
    case "adopt":
      body = (
        <PetList
          pets={s.pendingPets}
          title="选择要领养的宠物"
          emptyText="暂无可领养宠物"
          footerLabel={s.loginMethod === "google" ? "重新登录" : "重新扫码"}
          onFooter={() => c.signInAgain()}
          openAdoptionPage={() => c.openAdoptionPage()}
          onSelect={(pet) => c.selectFromList(pet)}
        />
      );
      break;
    case "chat":
      // Keyed by pet: another pet gets its own history and conversation.
      body = binding ? (
        <ChatView key={String(binding.active_pet_id)} binding={binding} petState={s.petState} />
      ) : null;
      break;
    case "adopter":
      body = binding ? (
        <AdopterView binding={binding} onAdopted={c.onAdopted} onCancel={c.onCancel} />
      ) : null;
      break;
  }

  return (
    <div class="np-panel">
      <div class="np-titlebar" onMouseDown={onTitleBarMouseDown}>
        <span class="np-brand">nubo</span>
        {binding?.mode === "adopter" ? <span class="np-badge-adopter">🏠 领养</span> : null}
        {binding ? (
          <button
            class="np-unlink"
            title="解除绑定"
            aria-label={TITLE_BAR_NAMES.unlink}
            onClick={() => void c.unlinkBinding()}
          >
            退出
          </button>
        ) : null}
        <button
          class="np-close"
          title="收起面板"
          aria-label={TITLE_BAR_NAMES.close}
          onClick={() => c.closePanel()}
        >
          <span aria-hidden="true">✕</span>
        </button>
        <button
          class="np-quit"
          title="退出程序"
          aria-label={TITLE_BAR_NAMES.quit}
          onClick={() => c.quitApp()}
        >
          <span aria-hidden="true">⏻</span>
        </button>
      </div>
      {bannerDue(s) ? (
        <button class="np-banner" onClick={() => c.showAdopter()}>
          🏠 检测到本地 LLM，点击升级为领养模式 →
        </button>
      ) : null}
      {s.tokenPending ? (
        <div class="np-keyring-wait" role="status">
          {KEYRING_WAIT_TEXT}
        </div>
      ) : null}
      <div class="np-body" ref={bodyRef}>
        {body}
      </div>
    </div>
  );
}

import { useEffect, useMemo, useRef } from "preact/hooks";
import type { LoginMethod } from "./controller";
import type { SignInCallbacks } from "./signin";
import { SignInFlow } from "./signin";
import { useSubscribed } from "./useSubscribed";

// The Google "G", drawn as four arcs and the bar in Google's four colours.
function arc(a0: number, a1: number): string {
  const r = 6.5;
  const p = (a: number) =>
    `${(9 + r * Math.cos((a * Math.PI) / 180)).toFixed(2)} ${(9 + r * Math.sin((a * Math.PI) / 180)).toFixed(2)}`;
  return `M ${p(a0)} A ${r} ${r} 0 0 1 ${p(a1)}`;
}

function GoogleMark() {
  return (
    <svg width="18" height="18" viewBox="0 0 18 18" aria-hidden="true" fill="none" stroke-width="3">
      <path d={arc(-42, 0) + " M 9 9 H 15.5"} stroke="#4285F4" />
      <path d={arc(0, 130)} stroke="#34A853" />
      <path d={arc(130, 215)} stroke="#FBBC05" />
      <path d={arc(215, 318)} stroke="#EA4335" />
    </svg>
  );
}

/** What a screen reader says for the QR image: its shown text names no code to scan. */
export const QR_IMAGE_NAME = "微信扫码：用微信扫描此二维码登录";

const TABS: { method: LoginMethod; label: string }[] = [
  { method: "wechat", label: "微信登录" },
  { method: "google", label: "Google 登录" },
];

/**
 * The sign-in methods as a tab list: the selected tab is the one stop of the Tab key, and the
 * arrow keys (with Home and End) move between tabs and select them.
 */
function Tabs({ method, onSelect }: { method: LoginMethod; onSelect: (m: LoginMethod) => void }) {
  const onKeyDown = (e: KeyboardEvent) => {
    const at = TABS.findIndex((t) => t.method === method);
    const next =
      e.key === "ArrowRight"
        ? (at + 1) % TABS.length
        : e.key === "ArrowLeft"
          ? (at + TABS.length - 1) % TABS.length
          : e.key === "Home"
            ? 0
            : e.key === "End"
              ? TABS.length - 1
              : -1;
    if (next < 0) return;
    e.preventDefault();
    // Selecting the tab already selected would start its sign-in over.
    if (next !== at) onSelect(TABS[next].method);
    const tabs = (e.currentTarget as HTMLElement).querySelectorAll<HTMLElement>('[role="tab"]');
    tabs[next]?.focus();
  };
  return (
    <div class="np-tabs" role="tablist" aria-label="登录方式" onKeyDown={onKeyDown}>
      {TABS.map((t) => (
        <button
          key={t.method}
          role="tab"
          aria-selected={method === t.method ? "true" : "false"}
          tabIndex={method === t.method ? 0 : -1}
          class={"np-tab" + (method === t.method ? " np-active" : "")}
          onClick={() => onSelect(t.method)}
        >
          {t.label}
        </button>
      ))}
    </div>
  );
}

export function SignInView(props: SignInCallbacks) {
  const latest = useRef(props);
  latest.current = props;
  const flow = useMemo(
    () =>
      new SignInFlow({
        onPetsReady: (token, pets) => latest.current.onPetsReady(token, pets),
        onAdoptRequired: (token, pets, method) =>
          latest.current.onAdoptRequired(token, pets, method),
      }),
    [],
  );
  const s = useSubscribed(flow);
  useEffect(() => {
    void flow.startQr();
    return () => flow.dispose();
  }, [flow]);

  let content;
  if (s.errorText) {
    content = (
      <>
        <div class="np-error" role="alert">
          {s.errorText}
        </div>
        <button class="np-retry" onClick={() => flow.retry()}>
          重试
        </button>
      </>
    );
  } else if (s.method === "wechat") {
    content = s.qrImageUrl ? (
      <>
        <img
          class="np-qr"
          src={s.qrImageUrl}
          alt="微信扫码"
          aria-label={QR_IMAGE_NAME}
          width={200}
          height={200}
        />
        <div class="np-hint">{"扫码后自动跳转 · 剩余 " + s.secondsLeft + "s"}</div>
      </>
    ) : (
      <div class="np-muted">生成二维码中…</div>
    );
  } else if (s.googleWaiting) {
    content = (
      <>
        <div class="np-spinner" aria-hidden="true" />
        <div class="np-waiting-line">
          已在浏览器打开 Google 登录
          <br />
          登录成功后自动返回
        </div>
        <button class="np-cancel" onClick={() => flow.cancelGoogle()}>
          取消
        </button>
      </>
    );
  } else {
    content = (
      <button class="np-google" onClick={() => void flow.startGoogle()}>
        <GoogleMark />
        Sign in with Google
      </button>
    );
  }

  return (
    <div class="np-signin">
      <Tabs method={s.method} onSelect={(m) => flow.switchTab(m)} />
      {content}
    </div>
  );
}

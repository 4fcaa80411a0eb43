import { useEffect, useMemo } from "preact/hooks";
import { openUrl } from "../bridge";
import type { Binding, PetState } from "../pet-client";
import {
  AdopterFlow,
  CLAUDE_DOWNLOAD_URL,
  OLLAMA_DOWNLOAD_URL,
  UNSAFE_COMMAND_TEXT,
  adopterPhase,
  copyText,
  toolLabel,
} from "./adopter";
import { useSubscribed } from "./useSubscribed";

export interface AdopterViewProps {
  binding: Binding;
  onAdopted: (binding: Binding, state: PetState | null) => void;
  onCancel: () => void;
}

/** A link that asks for a new browsing context; the web view hands it to the user's browser. */
function ExternalLink({ href, children }: { href: string; children: string }) {
  return (
    <a
      class="np-link"
      href={href}
      target="_blank"
      rel="noreferrer"
      onClick={(e) => {
        e.preventDefault();
        openUrl(href).catch((err) => console.error("[panel] open link failed:", err));
      }}
    >
      {children}
    </a>
  );
}

export function AdopterView({ binding, onAdopted, onCancel }: AdopterViewProps) {
  const flow = useMemo(() => new AdopterFlow(), []);
  const s = useSubscribed(flow);
  useEffect(() => {
    flow.start();
    return () => flow.dispose();
  }, [flow]);

  let body;
  if (s.detecting) {
    body = <div class="np-detecting">检测本地环境…</div>;
  } else if (adopterPhase(s) === "detect") {
    body = (
      <div class="np-section">
        <span class="np-badge np-badge-warn">未检测到本地 LLM</span>
        <p class="np-warn-text">
          领养模式需要本地安装 Claude CLI、Codex CLI 或 Ollama。
          <br />
          安装任意一种后重新打开此页面。
        </p>
        <div class="np-links">
          <ExternalLink href={CLAUDE_DOWNLOAD_URL}>Claude CLI 下载</ExternalLink>
          <ExternalLink href={OLLAMA_DOWNLOAD_URL}>Ollama 下载</ExternalLink>
        </div>
      </div>
    );
  } else {
    const command = flow.command(binding);
    body = (
      <>
        <div class="np-section">
          <span class="np-badge np-badge-ok">检测到本地 LLM</span>
          <div class="np-chips">
            {s.tools.map((t, i) => (
              <span key={i} class="np-chip">
                {"✓ " + toolLabel(t)}
              </span>
            ))}
          </div>
        </div>
        <div class="np-section">
          <div class="np-step">① 在终端运行以下命令启动本地宠物服务</div>
          {command === null ? (
            <div>
              <span class="np-badge np-badge-warn">{UNSAFE_COMMAND_TEXT}</span>
            </div>
          ) : (
            <div class="np-code">
              <code class="np-code-text">{command}</code>
              <button
                class="np-copy"
                onClick={() => {
                  const again = flow.command(binding);
                  if (again !== null) void copyText(again);
                }}
              >
                复制
              </button>
            </div>
          )}
          <div class="np-code-hint">
            首次运行会自动从云端下载宠物配置（约 30 秒）。
            <br />
            服务启动后端口 18789 会保持监听。
          </div>
        </div>
        <div class="np-section">
          <div class="np-step">② 连接本地服务</div>
          {s.connectError ? (
            <div>
              <span class="np-badge np-badge-warn">{s.connectError}</span>
            </div>
          ) : null}
          <button
            class="np-connect"
            disabled={s.connecting}
            onClick={() => void flow.connect(binding, onAdopted)}
          >
            {s.connecting ? "连接中…" : "检测并切换到领养模式"}
          </button>
        </div>
        <div class="np-footnote">
          领养模式下宠物完全运行在你的电脑上，云端不再消费 token。
          <br />
          你可以在面板的"退出"后重新扫码切回云端模式。
        </div>
      </>
    );
  }

  return (
    <div class="np-adopter">
      <div class="np-adopter-header">
        <span class="np-adopter-title">🏠 领养模式</span>
        <button class="np-back" onClick={onCancel}>
          返回
        </button>
      </div>
      {body}
    </div>
  );
}

// Adopter mode: the pet moves to a companion server on this computer. The view's decisions as
// plain functions (which tool the command line names, the command line itself, the switch of the
// panel's service session to the companion server) and AdopterFlow, the view's state: detection
// once on opening, then one connection attempt at a time.
import { invoke } from "../bridge";
import {
  SERVICE_ENDPOINT,
  readPetState,
  saveBinding,
  setEndpoint,
  subscribePet,
} from "../pet-client";
import type { Binding, PetState } from "../pet-client";
import { Model } from "./model";
import { failureText } from "./util";

export const LOCAL_PORT = 18789;
export const LOCAL_URL = `http://127.0.0.1:${LOCAL_PORT}/mcp`;

export const TOOL_LABELS: Record<string, string> = {
  claude: "Claude CLI (Anthropic)",
  codex: "Codex CLI (OpenAI)",
  ollama: "Ollama (本地模型)",
};

export const CLAUDE_DOWNLOAD_URL = "https://docs.anthropic.com/en/docs/claude-code";
export const OLLAMA_DOWNLOAD_URL = "https://ollama.com";

export function toolLabel(tool: string): string {
  return Object.prototype.hasOwnProperty.call(TOOL_LABELS, tool) ? TOOL_LABELS[tool] : tool;
}

export function preferredTool(tools: readonly string[]): string | undefined {
  if (tools.includes("claude")) return "claude";
  if (tools.includes("codex")) return "codex";
  return tools[0];
}

/** Shown instead of the command line when the service's text cannot go into one safely. */
export const UNSAFE_COMMAND_TEXT = "服务返回的宠物编号或令牌含有控制字符，无法生成安全的命令";

// What a shell reads as one plain word: written as it is, so ordinary ids and tokens look as
// they always did. Anything else is single-quoted.
const PLAIN_WORD = /^[A-Za-z0-9_@%+=:,./-]+$/;
// C0 and C1 controls and DEL: inside quotes a terminal still acts on them when they are pasted
// (an escape sequence can end the paste early and type the rest as commands).
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

/**
 * One argument for a POSIX shell: a plain word as it is, anything else in single quotes (a quote
 * inside becomes '\''). Text with control characters is refused (throws).
 */
export function shellWord(text: string): string {
  if (CONTROL.test(text)) throw new Error(UNSAFE_COMMAND_TEXT);
  if (PLAIN_WORD.test(text)) return text;
  return `'${text.replace(/'/g, "'\\''")}'`;
}

/**
 * The command line that starts the companion server for the bound pet. It holds the user's token.
 * With `nubo-server` installed as a command (`installed`, from the shell's probe) it runs that
 * program directly, from any folder; otherwise it goes through npx. The pet id and the token come
 * from the service: each is one quoted word, so what the user pastes runs only the companion
 * server. Throws (with UNSAFE_COMMAND_TEXT) when either holds control characters.
 */
export function serverCommand(
  binding: Binding,
  tools: readonly string[],
  installed: boolean,
): string {
  const start = installed ? "nubo-server start" : "npx @nubo/server start";
  const llm = preferredTool(tools) === "ollama" ? " --llm ollama" : "";
  return (
    `${start} --pet-id ${shellWord(String(binding.active_pet_id))}` +
    ` --token ${shellWord(binding.token)}${llm} --port ${LOCAL_PORT}`
  );
}

/**
 * What the view learns when it opens: the language-model tools found, and whether the companion
 * server is installed as a command. The second probe failing means "not installed".
 */
export async function detectEnvironment(): Promise<{ tools: string[]; installed: boolean }> {
  const [found, installed] = await Promise.all([
    invoke<string[]>("detect_local_llm"),
    invoke<boolean>("detect_nubo_server").then(
      (answer) => answer === true,
      () => false,
    ),
  ]);
  return { tools: Array.isArray(found) ? found : [], installed };
}

export const NOT_LISTENING_TEXT = `无法连接到 127.0.0.1:${LOCAL_PORT}，请先在终端运行上方命令`;

/**
 * Checks that the companion server listens, points the session at it, subscribes there, stores the
 * binding in adopter mode and hands it to the panel. Resolves with the error text to show, or ""
 * when the switch was made.
 */
export async function connectLocalServer(
  binding: Binding,
  onAdopted: (binding: Binding, state: PetState | null) => void,
): Promise<string> {
  let listening = false;
  try {
    listening = (await invoke<boolean>("check_local_server", { port: LOCAL_PORT })) === true;
  } catch {
    listening = false;
  }
  if (!listening) return NOT_LISTENING_TEXT;
  try {
    await setEndpoint(LOCAL_URL);
    await subscribePet(binding.token, binding.active_pet_id);
    const state = await readPetState();
    const adopted: Binding = { ...binding, mode: "adopter", local_url: LOCAL_URL };
    await saveBinding(adopted);
    onAdopted(adopted, state);
    return "";
  } catch (e) {
    try {
      await setEndpoint(SERVICE_ENDPOINT);
    } catch {
      /* the next call opens a session wherever the endpoint stands */
    }
    return `连接成功但初始化失败：${failureText(e)}`;
  }
}

export interface AdopterState {
  /** The probes have not both answered yet (a failed probe leaves it so). */
  detecting: boolean;
  tools: string[];
  installed: boolean;
  connecting: boolean;
  /** The last attempt's error text; "" when there is none. */
  connectError: string;
}

/** Without a language-model tool the view only explains what to install. */
export function adopterPhase(s: AdopterState): "detect" | "install" {
  return s.tools.length > 0 ? "install" : "detect";
}

export class AdopterFlow extends Model<AdopterState> {
  private live = true;

  constructor() {
    super({ detecting: true, tools: [], installed: false, connecting: false, connectError: "" });
  }

  /** Runs the probes once; their answer is dropped when the view has gone meanwhile. */
  start(): void {
    detectEnvironment().then(
      (found) => {
        if (this.live)
          this.set({ tools: found.tools, installed: found.installed, detecting: false });
      },
      () => undefined, // stays on the detecting text
    );
  }

  /** The command line for the bound pet and the tools found; null when it cannot be made safe. */
  command(binding: Binding): string | null {
    try {
      return serverCommand(binding, this.state.tools, this.state.installed);
    } catch {
      return null;
    }
  }

  /**
   * One attempt at a time. Leaving the view does not stop it: on success the panel still
   * switches.
   */
  async connect(
    binding: Binding,
    onAdopted: (binding: Binding, state: PetState | null) => void,
  ): Promise<void> {
    if (this.state.connecting) return;
    this.set({ connecting: true, connectError: "" });
    const connectError = await connectLocalServer(binding, onAdopted);
    this.set({ connectError, connecting: false });
  }

  /** The view went away. */
  dispose(): void {
    this.live = false;
  }
}

/** Writes the text to the clipboard; a failure is not reported. */
export async function copyText(text: string): Promise<void> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return;
    }
  } catch {
    /* fall through to the selection-based copy */
  }
  try {
    const area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.appendChild(area);
    area.select();
    document.execCommand("copy");
    area.remove();
  } catch {
    /* ignored */
  }
}

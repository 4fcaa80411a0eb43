// The embeddable pet page at "/embed/nubo/": the jellyfish alone, driven by a host page through
// window messages on one channel. The page is made to be framed by any site and tells only what
// any host may know (its manifest and its seven parameters), so it takes messages from any sender
// and answers to any receiver.
import { playBubbleSfx, primeBubbleSfx } from "./bubble-sfx";
import { JellyfishCanvas } from "./jellyfish";
import { manifestCopy } from "./manifest";
import {
  DEFAULT_RUNTIME_STATE,
  mergeRuntimeState,
  runtimeStateFromQuery,
  type RuntimeState,
} from "./runtime-state";

export const CHANNEL = "nubo.pet-canvas/v1";
export const EMBED_BUTTON_LABEL = "与浮灵互动";
const BASE_W = 150;
const BASE_H = 184;

/** A copy of the seven fields, in their published order and nothing else. */
export function snapshot(s: RuntimeState): RuntimeState {
  return {
    activity: s.activity,
    mood: s.mood,
    accentColor: s.accentColor,
    scale: s.scale,
    soundEnabled: s.soundEnabled,
    ambientParticles: s.ambientParticles,
    label: s.label,
  };
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export interface EmbedPage {
  readonly state: RuntimeState;
  readonly button: HTMLButtonElement;
  stop(): void;
}

/** Builds the page into `win`'s body, takes the state from its query string and greets the host. */
export function startEmbedPage(win: Window = window): EmbedPage {
  const doc = win.document;
  let state = runtimeStateFromQuery(win.location.search);
  const target: Window = win.parent && win.parent !== win ? win.parent : win;
  const post = (message: Record<string, unknown>) => target.postMessage(message, "*");

  const shell = doc.createElement("div");
  shell.className = "pet-shell";
  const button = doc.createElement("button");
  button.type = "button";
  button.className = "pet-button";
  button.setAttribute("aria-label", EMBED_BUTTON_LABEL);
  const scaleBox = doc.createElement("div");
  scaleBox.className = "pet-scale";
  const label = doc.createElement("span");
  label.className = "pet-label";
  button.appendChild(scaleBox);
  shell.appendChild(button);
  doc.body.appendChild(shell);
  const canvas = new JellyfishCanvas();
  canvas.mount(scaleBox);

  const render = () => {
    const w = `${Math.round(BASE_W * state.scale)}px`;
    shell.style.width = w;
    shell.style.minWidth = w;
    button.style.width = w;
    button.style.height = `${Math.round(BASE_H * state.scale)}px`;
    button.style.setProperty("--pet-scale", String(state.scale));
    canvas.setInputs({
      activity: state.activity,
      mood: state.mood,
      accentColor: state.accentColor,
      ambientParticles: state.ambientParticles,
    });
    if (state.label !== "") {
      label.textContent = state.label;
      if (!label.isConnected) button.appendChild(label);
    } else {
      label.remove();
    }
  };

  const sendState = (type: string) => post({ channel: CHANNEL, type, state: snapshot(state) });
  const sendReady = () =>
    post({ channel: CHANNEL, type: "pet:ready", manifest: manifestCopy(), state: snapshot(state) });

  const onMessage = (event: MessageEvent) => {
    const data: unknown = event.data;
    if (!isRecord(data) || data.channel !== CHANNEL || typeof data.type !== "string") return;
    switch (data.type) {
      case "pet:identify":
        sendReady();
        return;
      case "pet:set-state":
        state = mergeRuntimeState(DEFAULT_RUNTIME_STATE, data.state);
        break;
      case "pet:patch-state":
        state = mergeRuntimeState(state, data.patch);
        break;
      case "pet:reset":
        state = mergeRuntimeState(DEFAULT_RUNTIME_STATE);
        break;
      case "pet:play-sfx":
        if (state.soundEnabled) {
          primeBubbleSfx();
          playBubbleSfx();
        }
        return;
      default:
        return;
    }
    render();
    sendState("pet:state");
  };

  button.addEventListener("mousedown", () => {
    if (state.soundEnabled) primeBubbleSfx();
  });
  // Also the keyboard activation of the focused button, which browsers deliver as a click.
  button.addEventListener("click", () => {
    if (state.soundEnabled) playBubbleSfx();
    sendState("pet:clicked");
  });

  render();
  win.addEventListener("message", onMessage);
  sendReady();

  return {
    get state() {
      return state;
    },
    button,
    stop() {
      win.removeEventListener("message", onMessage);
    },
  };
}

// `PetView`: the jellyfish in its 150 × 184 box, with a speech bubble for the state's message.
// Plain DOM: the pet page stays on screen all day, so it carries no framework. Its look lives in
// the page's style sheet (pages/entries/index.html) under the class names used here.
import type { PetState } from "../pet-client/types";
import { JellyfishCanvas, pageHost, type JellyfishHost } from "./jellyfish";

export const PET_ACCENT_DEFAULT = "#92ecff";
export const PET_VIEW_LABEL = "打开宠物面板";

export interface PetViewProps {
  state: PetState | null;
  onClickPet: () => void;
  /** The document whose visibility the jellyfish follows; the page's own by default. */
  document?: JellyfishHost["document"];
}

export class PetView {
  readonly element: HTMLDivElement;
  /**
   * The bubble's message for assistive technology: a status region beside the view (inside the
   * view, a button, it would not be read), kept in the document so that each new message is
   * announced. Drawn nowhere; the page places it next to `element`.
   */
  readonly announcer: HTMLDivElement;
  private readonly bubble: HTMLDivElement;
  private readonly bubbleText: HTMLSpanElement;
  private readonly canvas: JellyfishCanvas;
  private onClickPet: () => void;

  constructor(props: PetViewProps) {
    this.onClickPet = props.onClickPet;
    const view = document.createElement("div");
    view.className = "pet-view";
    view.setAttribute("role", "button");
    view.tabIndex = 0;
    view.setAttribute("aria-label", PET_VIEW_LABEL);
    view.addEventListener("click", () => this.onClickPet());
    view.addEventListener("keydown", (e) => {
      if (e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        this.onClickPet();
      }
    });

    // The bubble is a frame (background, border, triangle) around a clamped text line box, so the
    // three-line cut can hide overflow without clipping the triangle.
    this.bubble = document.createElement("div");
    this.bubble.className = "pet-bubble";
    this.bubbleText = document.createElement("span");
    this.bubbleText.className = "pet-bubble-text";
    this.bubble.appendChild(this.bubbleText);
    // The visible bubble repeats the announcer's text.
    this.bubble.setAttribute("aria-hidden", "true");
    this.announcer = document.createElement("div");
    this.announcer.className = "pet-status";
    this.announcer.setAttribute("role", "status");

    const box = document.createElement("div");
    box.className = "pet-box";
    view.appendChild(box);
    this.element = view;
    // The desktop pet always runs in WebKit, where layered glow is the cheaper drawing.
    this.canvas = new JellyfishCanvas(
      null,
      {},
      pageHost({ layeredGlow: true, document: props.document }),
    );
    this.canvas.mount(box);
    this.update(props);
  }

  update(props: Partial<PetViewProps>): void {
    if (props.onClickPet) this.onClickPet = props.onClickPet;
    if (!("state" in props)) return;
    const state = props.state ?? null;
    this.canvas.setInputs({
      activity: state?.activity ?? "idle",
      mood: state?.mood ?? "neutral",
      accentColor: state?.appearance?.color || PET_ACCENT_DEFAULT,
    });
    const message = typeof state?.message === "string" ? state.message : "";
    if (this.announcer.textContent !== message) this.announcer.textContent = message;
    if (message !== "") {
      if (this.bubbleText.textContent !== message) this.bubbleText.textContent = message;
      if (!this.bubble.isConnected) this.element.insertBefore(this.bubble, this.element.firstChild);
    } else if (this.bubble.isConnected) {
      this.bubble.remove();
    }
  }

  destroy(): void {
    this.canvas.destroy();
    this.element.remove();
    this.announcer.remove();
  }
}

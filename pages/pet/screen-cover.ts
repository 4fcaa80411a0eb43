// The page's document as the jellyfish sees it: hidden while the window is, and also while nobody
// can see the screen at all (the session locked or the screen blanked), which the shell tells the
// pet page with SCREEN_UNSEEN_EVENT. The jellyfish then keeps the rules it keeps for a hidden page:
// no frames, and a fresh start when it is seen again.
import type { JellyfishHost } from "./jellyfish";

export const SCREEN_UNSEEN_EVENT = "screen-unseen";

type Listener = (event: Event) => void;
type Doc = JellyfishHost["document"];

export class ScreenAwareDocument implements Doc {
  private unseen = false;
  private readonly listeners = new Set<Listener>();

  constructor(private readonly doc: Doc) {}

  get hidden(): boolean {
    return this.doc.hidden || this.unseen;
  }

  addEventListener(type: string, listener: Listener): void {
    this.doc.addEventListener(type, listener);
    if (type === "visibilitychange") this.listeners.add(listener);
  }

  removeEventListener(type: string, listener: Listener): void {
    this.doc.removeEventListener(type, listener);
    if (type === "visibilitychange") this.listeners.delete(listener);
  }

  /** What the shell reported; listeners hear a visibility change only when `hidden` changed. */
  setUnseen(unseen: boolean): void {
    const before = this.hidden;
    this.unseen = unseen;
    if (this.hidden === before) return;
    const event = new Event("visibilitychange");
    for (const l of [...this.listeners]) l(event);
  }
}

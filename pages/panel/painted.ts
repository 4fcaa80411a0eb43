// The shell maps the panel unseen each time it is shown and lets it be seen once the page says it
// has painted its current view, so that a click never shows an empty panel (its page may have
// been loaded just then). The page says so each time it is shown, two animation frames after its
// view is more than "加载中…": the first frame lays it out, the second finds it on screen.
import { currentWindow } from "../bridge";
import type { PanelState } from "./controller";
import type { Observable } from "./model";

export interface PaintedHooks {
  page: Pick<Document, "hidden" | "addEventListener" | "removeEventListener">;
  frame: (callback: () => void) => unknown;
  tell: () => Promise<unknown>;
}

const defaultHooks = (): PaintedHooks => ({
  page: document,
  frame: (callback) => requestAnimationFrame(callback),
  tell: () => currentWindow.viewPainted(),
});

/** Reports each showing of the panel once its view is painted. Returns the remover. */
export function reportPainted(
  panel: Observable<Pick<PanelState, "view">>,
  hooks: PaintedHooks = defaultHooks(),
): () => void {
  const { page, frame, tell } = hooks;
  // Whether this showing has still to be reported; the page may load while already shown.
  let due = true;
  const check = () => {
    if (!due || page.hidden || panel.state.view === "loading") return;
    due = false;
    frame(() => frame(() => void tell().catch(() => undefined)));
  };
  const onVisibility = () => {
    if (page.hidden) due = true;
    else check();
  };
  const unsubscribe = panel.subscribe(check);
  page.addEventListener("visibilitychange", onVisibility);
  check();
  return () => {
    unsubscribe();
    page.removeEventListener("visibilitychange", onVisibility);
  };
}

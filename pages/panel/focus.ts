// Where the keyboard focus goes in the panel: the first control of the view on show and after a
// view change, so a keyboard or screen-reader user lands where the view starts. Runs on the page's
// single thread; an element that cannot take the focus is passed over, never reported.

/**
 * What counts as a view's first control, in order of preference: the selected sign-in tab, the
 * first pet of a list, the chat input; otherwise the first control in the view.
 */
const FIRST_CONTROLS = [
  '[role="tab"][aria-selected="true"]',
  ".np-pet",
  ".np-input",
  "button, a[href], textarea, input, [tabindex]",
] as const;

function usable(el: HTMLElement): boolean {
  if ((el as HTMLButtonElement).disabled) return false;
  if (el.getAttribute("tabindex") === "-1") return false;
  return true;
}

/** The control that should have the focus when `root` (a view) is shown, if it has one. */
export function firstControl(root: ParentNode): HTMLElement | null {
  for (const selector of FIRST_CONTROLS) {
    for (const el of root.querySelectorAll<HTMLElement>(selector)) if (usable(el)) return el;
  }
  return null;
}

/** Focuses the view's first control; true when one took the focus. */
export function focusFirstControl(root: ParentNode | null): boolean {
  const el = root ? firstControl(root) : null;
  if (!el) return false;
  el.focus();
  return el.ownerDocument.activeElement === el;
}

/** Whether the focus is on something inside the page rather than nowhere. */
export function focusInside(doc: Document): boolean {
  const active = doc.activeElement;
  return active !== null && active !== doc.body && active !== doc.documentElement;
}

const MODIFIERS = new Set(["Shift", "Control", "Alt", "Meta", "AltGraph", "CapsLock"]);

/**
 * Focus rings follow the keyboard. WebKit draws :focus-visible for every focus the page moves by
 * itself, so a click on the pet would open the panel with a ring around its first tab; instead the
 * page starts in "pointer" mode (no ring), a key press switches to "keyboard" (rings) and a click
 * back. Answers a function that stops following.
 */
export function followInputModality(doc: Document): () => void {
  const root = doc.documentElement;
  root.dataset.modality = "pointer";
  const onKey = (e: KeyboardEvent) => {
    if (!MODIFIERS.has(e.key)) root.dataset.modality = "keyboard";
  };
  const onPointer = () => {
    root.dataset.modality = "pointer";
  };
  doc.addEventListener("keydown", onKey, true);
  doc.addEventListener("pointerdown", onPointer, true);
  return () => {
    doc.removeEventListener("keydown", onKey, true);
    doc.removeEventListener("pointerdown", onPointer, true);
  };
}

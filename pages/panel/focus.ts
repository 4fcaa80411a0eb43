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

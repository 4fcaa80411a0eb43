import { describe, expect, test } from "vitest";
import { ScreenAwareDocument } from "./screen-cover";

function fakeDocument() {
  const listeners = new Set<(e: Event) => void>();
  const doc = {
    hidden: false,
    addEventListener: (type: string, l: (e: Event) => void) => {
      if (type === "visibilitychange") listeners.add(l);
    },
    removeEventListener: (type: string, l: (e: Event) => void) => {
      if (type === "visibilitychange") listeners.delete(l);
    },
    setHidden(hidden: boolean) {
      doc.hidden = hidden;
      for (const l of [...listeners]) l(new Event("visibilitychange"));
    },
  };
  return doc;
}

describe("ScreenAwareDocument", () => {
  test("hidden while the window is hidden or the screen unseen; told only on a change", () => {
    const doc = fakeDocument();
    const screen = new ScreenAwareDocument(doc);
    const heard: boolean[] = [];
    const listener = () => heard.push(screen.hidden);
    screen.addEventListener("visibilitychange", listener);
    // [what happens, hidden after it, what the listener heard in total]
    const steps: [() => void, boolean, boolean[]][] = [
      [() => screen.setUnseen(false), false, []],
      [() => screen.setUnseen(true), true, [true]],
      [() => screen.setUnseen(true), true, [true]],
      // The window hides and shows again while the screen stays unseen: the document's own
      // events pass through, and hidden stays true.
      [() => doc.setHidden(true), true, [true, true]],
      [() => screen.setUnseen(false), true, [true, true]],
      [() => screen.setUnseen(true), true, [true, true]],
      [() => doc.setHidden(false), true, [true, true, true]],
      [() => screen.setUnseen(false), false, [true, true, true, false]],
    ];
    steps.forEach(([act, hidden, told], i) => {
      act();
      expect(screen.hidden, `step ${i}`).toBe(hidden);
      expect(heard, `step ${i}`).toEqual(told);
    });
    screen.removeEventListener("visibilitychange", listener);
    screen.setUnseen(true);
    doc.setHidden(true);
    expect(heard).toHaveLength(4);
  });
});

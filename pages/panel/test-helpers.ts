// Shared helpers of the panel's unit tests (mocks of the pet client and the bridge live in each
// test file, since vi.mock is hoisted per file).
import type { ComponentChild } from "preact";
import { render } from "preact";
import { act } from "preact/test-utils";
import { vi } from "vitest";

/** Lets pending promise callbacks run (and Preact re-render) without moving any timer. */
export async function flush(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await act(async () => undefined);
}

export function mount(vnode: ComponentChild): { root: HTMLElement; unmount: () => void } {
  const root = document.createElement("div");
  document.body.appendChild(root);
  act(() => render(vnode, root));
  return {
    root,
    unmount: () => {
      act(() => render(null, root));
      root.remove();
    },
  };
}

/** The button whose text (trimmed) is exactly `label`. */
export function button(root: ParentNode, label: string): HTMLButtonElement {
  const b = [...root.querySelectorAll("button")].find((x) => x.textContent?.trim() === label);
  if (!b) throw new Error(`no button "${label}" in: ${(root as HTMLElement).textContent}`);
  return b;
}

export async function click(el: Element): Promise<void> {
  await act(async () => {
    el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
  });
  await flush();
}

/** A promise with its settle functions, to hold a call open while a test acts. */
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Moves fake timers by `ms` and lets the promise callbacks they started run. */
export async function advance(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
  await flush();
}

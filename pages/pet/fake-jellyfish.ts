// A stand-in for the jellyfish canvas in the page tests (jsdom draws nothing): it keeps the inputs
// the page last gave it, so a test can see what would be drawn.
export const jellyInputs: Record<string, unknown> = {};

export class JellyfishCanvas {
  element = document.createElement("canvas");
  mount(parent: Node) {
    parent.appendChild(this.element);
  }
  setInputs(partial: Record<string, unknown>) {
    Object.assign(jellyInputs, partial);
  }
  destroy() {}
}

export function pageHost(options: Record<string, unknown> = {}) {
  return options;
}

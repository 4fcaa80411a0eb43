// The page side of the native bridge. One message handler ("nubo"), two message shapes:
//   {cmd: NAME, args: {...}}                 a native command (toggle_pet_panel, ...)
//   {service: NAME, op: OP, args: {...}}     a platform service operation
// Every call settles: the promise resolves with the native answer or rejects with an Error whose
// message is the native rejection text (unknown name, refused by the permission set, bad
// argument, the service's own failure). Each message carries the view's bridge key, which the
// program gives the top frame only: a frame inside the page cannot call.

type Handler = { postMessage(message: unknown): Promise<unknown> };

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, Handler | undefined> };
    // Native code delivers events between pages by calling this (see events.ts).
    __nuboBridgeEvent?: (event: string, payload: unknown) => void;
    // Set by the program in the top frame before the page's scripts run.
    readonly __nuboBridgeKey?: string;
  }
}

function handler(): Handler {
  const h = typeof window !== "undefined" ? window.webkit?.messageHandlers?.nubo : undefined;
  if (!h) throw new Error("native bridge unavailable: this page is not running inside nubo");
  return h;
}

async function post<T>(message: Record<string, unknown>): Promise<T> {
  try {
    return (await handler().postMessage({ ...message, key: window.__nuboBridgeKey })) as T;
  } catch (e) {
    // WebKit rejects with the native error text; keep it as the message, whatever its form.
    if (e instanceof Error) throw e;
    throw new Error(String(e));
  }
}

/** Calls a native command by name. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return post<T>({ cmd, args });
}

/** Calls an operation of a platform service. */
export function callService<T = unknown>(
  service: string,
  op: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  return post<T>({ service, op, args });
}

/** True when the page runs inside the program (the bridge is present). */
export function hasBridge(): boolean {
  return typeof window !== "undefined" && !!window.webkit?.messageHandlers?.nubo;
}

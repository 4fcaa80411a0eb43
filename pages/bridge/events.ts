// Events between pages. A page emits through the native "events" service; the shell delivers
// every event to every page of the program (also to the sender) by calling
// window.__nuboBridgeEvent(event, payload). Listening is page-local.
import { callService } from "./core";

type Listener = (payload: unknown) => void;
const listeners = new Map<string, Set<Listener>>();

function install(): void {
  if (typeof window === "undefined" || window.__nuboBridgeEvent) return;
  window.__nuboBridgeEvent = (event, payload) => {
    for (const l of [...(listeners.get(event) ?? [])]) {
      try {
        l(payload);
      } catch (e) {
        console.error(`[bridge] listener for ${event} failed:`, e);
      }
    }
  };
}

/** Sends an event to every window (broadcast). Resolves once the shell has sent it. */
export async function emit(event: string, payload: unknown = {}): Promise<void> {
  await callService("events", "emit", { event, payload });
}

/** Sends an event to the window with this label only. */
export async function emitTo(target: string, event: string, payload: unknown = {}): Promise<void> {
  await callService("events", "emit_to", { target, event, payload });
}

/** Listens for an event; resolves with a function that stops listening. */
export async function listen<T = unknown>(
  event: string,
  handler: (payload: T) => void,
): Promise<() => void> {
  install();
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  const l = handler as Listener;
  set.add(l);
  return () => {
    set!.delete(l);
  };
}

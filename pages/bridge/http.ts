// The native HTTP request proxy. Only the pet service's host over HTTPS and 127.0.0.1 over plain
// HTTP are reachable; everything else rejects before any connection is made.
import { callService } from "./core";

export interface ProxyRequest {
  method: string;
  url: string;
  headers: [string, string][];
  body?: Uint8Array;
  /** Aborting cancels the request at the proxy. */
  signal?: AbortSignal;
}

export interface ProxyResponse {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  body: Uint8Array;
}

function toBase64(bytes: Uint8Array): string {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000)
    s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

function fromBase64(text: string): Uint8Array {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

/**
 * This load of the page, as a prefix of its request ids. The shell keeps a view's requests apart
 * by their ids alone, and a reloaded page counts from 1 again: without the prefix the new page
 * would be refused an id the old one still holds, or cancel the old page's request instead of
 * its own.
 */
function loadPrefix(): string {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

const thisLoad = loadPrefix();
let nextId = 1;

/** Sends one request through the proxy and resolves with the whole response. */
export async function proxyRequest(req: ProxyRequest): Promise<ProxyResponse> {
  const id = `${thisLoad}-${nextId++}`;
  if (req.signal?.aborted) throw new DOMException("The operation was aborted.", "AbortError");
  const onAbort = () => void callService("http", "cancel", { id }).catch(() => undefined);
  req.signal?.addEventListener("abort", onAbort, { once: true });
  try {
    const r = await callService<{
      status: number;
      statusText: string;
      url: string;
      headers: [string, string][];
      body: string;
    }>("http", "fetch", {
      id,
      method: req.method,
      url: req.url,
      headers: req.headers,
      body: req.body && req.body.length > 0 ? toBase64(req.body) : null,
    });
    if (req.signal?.aborted) throw new DOMException("The operation was aborted.", "AbortError");
    return { ...r, body: fromBase64(r.body) };
  } finally {
    req.signal?.removeEventListener("abort", onAbort);
  }
}

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The native side, as the page sees it: window.webkit.messageHandlers.nubo.postMessage resolves
// with the answer or rejects with the native text.
type Post = (message: unknown) => Promise<unknown>;
let post: ReturnType<typeof vi.fn<Post>>;

beforeEach(() => {
  vi.resetModules();
  post = vi.fn<Post>();
  (globalThis as { window?: unknown }).window = {
    webkit: { messageHandlers: { nubo: { postMessage: post } } },
    __nuboBridgeKey: "k1",
  };
});
afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe("bridge core", () => {
  it("sends commands and service calls in the two message shapes, with the page's key", async () => {
    const { invoke, callService } = await import("./core");
    post.mockResolvedValue(null);
    await invoke("toggle_pet_panel", { petX: 1 });
    await callService("window", "outer_position");
    expect(post.mock.calls).toEqual([
      [{ cmd: "toggle_pet_panel", args: { petX: 1 }, key: "k1" }],
      [{ service: "window", op: "outer_position", args: {}, key: "k1" }],
    ]);
  });

  it("rejects with the native text whatever form the rejection takes", async () => {
    const { invoke } = await import("./core");
    post.mockRejectedValueOnce("not allowed: window.set_background_color");
    await expect(invoke("x")).rejects.toThrow("not allowed: window.set_background_color");
    post.mockRejectedValueOnce(new Error("unknown command: x"));
    await expect(invoke("x")).rejects.toThrow("unknown command: x");
  });

  it("rejects clearly outside the program", async () => {
    delete (globalThis as { window?: unknown }).window;
    const { invoke, hasBridge } = await import("./core");
    expect(hasBridge()).toBe(false);
    await expect(invoke("quit_app")).rejects.toThrow("native bridge unavailable");
  });
});

describe("events", () => {
  it("delivers native events to listeners of that name until they stop listening", async () => {
    const { listen } = await import("./events");
    const got: unknown[] = [];
    const stop = await listen("binding-updated", (p) => got.push(p));
    await listen("other", () => got.push("wrong"));
    const deliver = (globalThis as unknown as { window: Window }).window.__nuboBridgeEvent!;
    deliver("binding-updated", { a: 1 });
    stop();
    deliver("binding-updated", { a: 2 });
    expect(got).toEqual([{ a: 1 }]);
  });

  it("keeps delivering when one listener throws", async () => {
    const { listen } = await import("./events");
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const got: unknown[] = [];
    await listen("e", () => {
      throw new Error("boom");
    });
    await listen("e", (p) => got.push(p));
    (globalThis as unknown as { window: Window }).window.__nuboBridgeEvent!("e", 5);
    expect(got).toEqual([5]);
    expect(errors).toHaveBeenCalled();
    errors.mockRestore();
  });
});

describe("http proxy", () => {
  it("sends the body as base64 and decodes the answer's body", async () => {
    const { proxyRequest } = await import("./http");
    post.mockResolvedValue({
      status: 200,
      statusText: "OK",
      url: "u",
      headers: [["a", "b"]],
      body: btoa("\u00ffok"),
    });
    const r = await proxyRequest({
      method: "POST",
      url: "u",
      headers: [],
      body: new Uint8Array([0, 255, 1]),
    });
    expect(post.mock.calls[0][0]).toMatchObject({
      service: "http",
      op: "fetch",
      args: { body: "AP8B", method: "POST" },
    });
    expect([...r.body]).toEqual([255, 111, 107]);
  });

  it("cancels at the proxy when aborted and rejects as an abort", async () => {
    const { proxyRequest } = await import("./http");
    let finish: (v: unknown) => void = () => undefined;
    post.mockImplementation((m) => {
      const msg = m as { op: string };
      if (msg.op === "cancel") return Promise.resolve(null);
      return new Promise((resolve) => (finish = resolve));
    });
    const ctl = new AbortController();
    const pending = proxyRequest({ method: "GET", url: "u", headers: [], signal: ctl.signal });
    ctl.abort();
    finish({ status: 200, statusText: "", url: "u", headers: [], body: "" });
    await expect(pending).rejects.toMatchObject({ name: "AbortError" });
    const fetchId = (post.mock.calls[0][0] as { args: { id: string } }).args.id;
    expect(post.mock.calls[1][0]).toEqual({
      service: "http",
      op: "cancel",
      args: { id: fetchId },
      key: "k1",
    });
  });

  it("names its requests apart from those of an earlier load of the page", async () => {
    post.mockResolvedValue({ status: 200, statusText: "", url: "u", headers: [], body: "" });
    const ids: string[] = [];
    for (let load = 0; load < 3; load++) {
      vi.resetModules(); // a reload: the module starts again
      const { proxyRequest } = await import("./http");
      await proxyRequest({ method: "POST", url: "u", headers: [] });
      await proxyRequest({ method: "POST", url: "u", headers: [] });
    }
    for (const call of post.mock.calls) ids.push((call[0] as { args: { id: string } }).args.id);
    expect(new Set(ids).size).toBe(6);
    for (const id of ids) expect(id).toMatch(/^[0-9a-f]{16}-[12]$/);
    // Within one load they count up under one prefix.
    expect(ids[0].split("-")[0]).toBe(ids[1].split("-")[0]);
  });
});

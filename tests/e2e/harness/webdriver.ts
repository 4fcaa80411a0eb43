// A small W3C WebDriver client, enough to drive WebKitWebDriver: sessions, window handles and
// script execution. Calls are serialised, so "switch to a view, then run a script there" is
// never interleaved with another view's call.

export class WebDriverError extends Error {
  constructor(
    readonly error: string,
    message: string,
  ) {
    super(message);
    this.name = "WebDriverError";
  }
}

export class WebDriver {
  private queue: Promise<unknown> = Promise.resolve();
  private current: string | null = null;

  private constructor(
    readonly url: string,
    readonly sessionId: string,
  ) {}

  static async request(
    url: string,
    method: "GET" | "POST" | "DELETE",
    path: string,
    body?: unknown,
    timeout = 60_000,
  ): Promise<unknown> {
    const res = await fetch(url + path, {
      method,
      headers: body === undefined ? {} : { "content-type": "application/json; charset=utf-8" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeout),
    });
    const text = await res.text();
    let json: { value?: unknown };
    try {
      json = JSON.parse(text);
    } catch {
      throw new WebDriverError(
        "invalid response",
        `${method} ${path}: HTTP ${res.status}: ${text}`,
      );
    }
    const value = json.value as { error?: string; message?: string } | undefined;
    if (!res.ok || (value && typeof value === "object" && typeof value.error === "string")) {
      throw new WebDriverError(value?.error ?? `HTTP ${res.status}`, value?.message ?? text);
    }
    return json.value;
  }

  /** Creates a session; the driver starts the browser given in the capabilities. */
  static async newSession(
    url: string,
    capabilities: unknown,
    timeout = 60_000,
  ): Promise<WebDriver> {
    const v = (await WebDriver.request(url, "POST", "/session", { capabilities }, timeout)) as {
      sessionId: string;
    };
    return new WebDriver(url, v.sessionId);
  }

  private serial<T>(fn: () => Promise<T>): Promise<T> {
    const next = this.queue.then(fn, fn);
    this.queue = next.catch(() => undefined);
    return next;
  }

  private call(method: "GET" | "POST" | "DELETE", path: string, body?: unknown, timeout?: number) {
    return WebDriver.request(this.url, method, `/session/${this.sessionId}${path}`, body, timeout);
  }

  windowHandles(): Promise<string[]> {
    return this.serial(() => this.call("GET", "/window/handles") as Promise<string[]>);
  }

  setScriptTimeout(ms: number): Promise<void> {
    return this.serial(async () => void (await this.call("POST", "/timeouts", { script: ms })));
  }

  private async switchTo(handle: string) {
    if (this.current === handle) return;
    await this.call("POST", "/window", { handle });
    this.current = handle;
  }

  /** Runs a function body in the given window; a returned promise is awaited by the driver. */
  execute(handle: string, script: string, args: unknown[], timeout = 120_000): Promise<unknown> {
    return this.serial(async () => {
      await this.switchTo(handle);
      return this.call("POST", "/execute/sync", { script, args }, timeout);
    });
  }

  /** Runs a function body in the page's frame number `frame` (0 is the first <iframe>). */
  executeInFrame(handle: string, frame: number, script: string, args: unknown[]): Promise<unknown> {
    return this.serial(async () => {
      await this.switchTo(handle);
      await this.call("POST", "/frame", { id: frame });
      try {
        return await this.call("POST", "/execute/sync", { script, args });
      } finally {
        await this.call("POST", "/frame", { id: null });
      }
    });
  }

  /** Runs a function body whose last argument is a callback that delivers the result. */
  executeAsync(
    handle: string,
    script: string,
    args: unknown[],
    timeout = 120_000,
  ): Promise<unknown> {
    return this.serial(async () => {
      await this.switchTo(handle);
      return this.call("POST", "/execute/async", { script, args }, timeout);
    });
  }
}

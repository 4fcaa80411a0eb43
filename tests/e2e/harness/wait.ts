// Polling with a deadline: the only way the e2e tests synchronise with the program.

export interface WaitOptions {
  /** Give up after this many milliseconds (default 10 000). */
  timeout?: number;
  /** Pause between attempts in milliseconds (default 50). */
  interval?: number;
  /** Names what was awaited in the timeout error. */
  message?: string;
}

export const delay = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

/**
 * Calls `cond` until it returns a truthy value (which is returned) or the timeout passes. A throw
 * from `cond` counts as "not yet"; the last value or error is quoted in the timeout error.
 */
export async function waitFor<T>(
  cond: () => T | Promise<T>,
  { timeout = 10_000, interval = 50, message = "condition" }: WaitOptions = {},
): Promise<NonNullable<T>> {
  const deadline = Date.now() + timeout;
  let last: unknown;
  for (;;) {
    try {
      const v = await cond();
      if (v) return v as NonNullable<T>;
      last = v;
    } catch (e) {
      last = e;
    }
    if (Date.now() >= deadline) {
      const detail = last instanceof Error ? last.message : JSON.stringify(last);
      throw new Error(`timed out after ${timeout} ms waiting for ${message} (last: ${detail})`);
    }
    await delay(interval);
  }
}

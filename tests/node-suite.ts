import { defineConfig } from "vitest/config";

/** The settings of a suite of Node tests, rooted at `dir`, whose files start their own servers. */
export function nodeSuite(dir: string, opts: { hookTimeout?: number } = {}) {
  return defineConfig({
    test: {
      root: dir,
      include: ["**/*.test.ts"],
      environment: "node",
      testTimeout: 30_000,
      hookTimeout: opts.hookTimeout ?? 30_000,
    },
  });
}

import { defineConfig } from "vitest/config";

// End-to-end tests of the real program under a virtual display. The program's instance port is
// fixed, so files run one after another in a single worker; each file starts its own display.
export default defineConfig({
  test: {
    include: ["tests/e2e/**/*.test.ts"],
    root: new URL("../..", import.meta.url).pathname,
    environment: "node",
    pool: "forks",
    fileParallelism: false,
    maxWorkers: 1,
    // Generous: a start may first wait for the program lock while another run (a benchmark, a
    // colleague's test) holds it.
    testTimeout: 300_000,
    hookTimeout: 300_000,
    teardownTimeout: 60_000,
    reporters: ["verbose"],
  },
});

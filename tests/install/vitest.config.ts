import { defineConfig } from "vitest/config";

// The installed program: `cmake --install` into a temporary prefix and the Debian package, checked
// with the desktop's own validators and run from there. One worker: the install suite starts the
// real program, which holds the machine's fixed instance port.
export default defineConfig({
  test: {
    include: ["tests/install/**/*.test.ts"],
    root: new URL("../..", import.meta.url).pathname,
    environment: "node",
    pool: "forks",
    fileParallelism: false,
    maxWorkers: 1,
    // A start may first wait for the program lock while another run holds it.
    testTimeout: 300_000,
    hookTimeout: 300_000,
    reporters: ["verbose"],
  },
});

import { defineConfig } from "vitest/config";

// Companion suite: each test file starts its own pet service and companion servers on free ports,
// with temporary data folders and fake language-model tools on a temporary search path.
export default defineConfig({
  test: {
    root: import.meta.dirname,
    include: ["**/*.test.ts"],
    environment: "node",
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});

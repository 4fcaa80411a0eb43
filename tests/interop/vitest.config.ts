import { defineConfig } from "vitest/config";

// Interop suite: the official MCP TypeScript SDK client against the C++ servers, each test file
// starting its own `nubo-server` on a free port with a temporary data folder.
export default defineConfig({
  test: {
    root: import.meta.dirname,
    include: ["**/*.test.ts"],
    environment: "node",
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});

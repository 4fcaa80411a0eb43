import { defineConfig } from "vitest/config";

// The official MCP conformance suite against both servers. The suite needs Node 22; it and that
// Node live in this folder's own npm project (installed by the test with `npm ci` when missing).
export default defineConfig({
  test: {
    root: import.meta.dirname,
    include: ["**/*.test.ts"],
    environment: "node",
    testTimeout: 120_000,
    hookTimeout: 300_000,
  },
});

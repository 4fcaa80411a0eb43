import { defineConfig } from "vitest/config";

// The embeddable pet page in real Chromium: one browser and one service per file.
export default defineConfig({
  test: {
    root: import.meta.dirname,
    include: ["**/*.test.ts"],
    environment: "node",
    testTimeout: 30_000,
    hookTimeout: 60_000,
  },
});

import { defineConfig } from "vitest/config";

// Page unit tests sit beside their code. Suites that start programs (end-to-end, interop, the
// embeddable page in a browser) have their own configs under tests/.
export default defineConfig({
  define: { __NUBO_SERVICE_ORIGIN__: JSON.stringify("http://127.0.0.1:18790") },
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
  test: {
    include: ["pages/**/*.test.ts", "pages/**/*.test.tsx"],
    environment: "node",
  },
});

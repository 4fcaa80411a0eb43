import { resolve } from "node:path";
import { defineConfig } from "vite";

// The three pages share one origin in the program ("/", "/panel", "/embed/nubo/"); the build
// mirrors that layout so the page server maps paths to files one to one.
const root = resolve(__dirname, "pages/entries");
const serviceOrigin = process.env.NUBO_SERVICE_ORIGIN ?? "http://127.0.0.1:18790";

export default defineConfig({
  root,
  base: "/",
  publicDir: false,
  define: {
    __NUBO_SERVICE_ORIGIN__: JSON.stringify(serviceOrigin),
  },
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
  build: {
    outDir: process.env.NUBO_PAGES_OUT ?? resolve(__dirname, "build/pages-dist"),
    emptyOutDir: true,
    target: "es2022",
    modulePreload: { polyfill: false },
    sourcemap: false,
    rollupOptions: {
      input: {
        pet: resolve(root, "index.html"),
        panel: resolve(root, "panel/index.html"),
        embed: resolve(root, "embed/nubo/index.html"),
      },
    },
  },
});

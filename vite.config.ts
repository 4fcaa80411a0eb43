import { resolve } from "node:path";
import { defineConfig } from "vite";
import windowSizes from "./shell/window_sizes.json" with { type: "json" };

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
  plugins: [
    {
      // The pet page's root area is the pet window's size, from the file the shell's window table
      // is built from.
      name: "nubo-pet-size",
      transformIndexHtml: {
        order: "pre",
        handler: (html) =>
          html
            .replaceAll("%NUBO_PET_WIDTH%", String(windowSizes.pet.width))
            .replaceAll("%NUBO_PET_HEIGHT%", String(windowSizes.pet.height)),
      },
    },
  ],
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

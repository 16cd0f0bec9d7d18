import { defineConfig } from "vite";

// The panel serves the build from its web directory. Relative asset paths
// keep it working under any sub-path behind a reverse proxy; nothing is
// inlined as data: or inline script/style, so the page fits the panel's
// Content-Security-Policy.
export default defineConfig({
  base: "./",
  esbuild: { jsx: "automatic", jsxImportSource: "preact", legalComments: "none" },
  build: {
    outDir: process.env.FM_WEB_OUT ?? "../web",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        // Hashes of letters and digits only: the panel tells a hashed build
        // file by "name-hash.ext" and caches it for good.
        hashCharacters: "base36",
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
});

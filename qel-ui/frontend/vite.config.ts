import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { precompress } from "./precompress.js";

// The build output is embedded into the qel binary, which serves it from the
// same origin as the API; nothing is fetched from elsewhere at run time.
export default defineConfig({
  plugins: [react(), precompress()],
  build: {
    // One style sheet: it is small, and one file keeps the first paint to one request.
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 600,
    rollupOptions: {
      output: {
        // The pages are split by route: the first screen loads the shell and its own page only.
        // The one style sheet is named after the entry, like the script.
        assetFileNames: (asset) =>
          asset.name?.endsWith(".css") ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
  // `npm run dev` serves the sources and sends API calls to a local `qel serve`.
  server: {
    proxy: { "/api": "http://127.0.0.1:3000" },
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
});

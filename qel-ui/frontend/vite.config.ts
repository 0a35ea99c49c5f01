import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The build output is embedded into the qel binary, which serves it from the
// same origin as the API; nothing is fetched from elsewhere at run time.
export default defineConfig({
  plugins: [react()],
  build: {
    // One script and one style sheet: the server embeds whatever is emitted,
    // and fewer files mean fewer round trips on first load.
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 600,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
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

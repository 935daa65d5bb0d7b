// The dev window opens http://localhost:3003/dashboard: Vite serves dashboard.html there
// (a path without ".html" finds the file that has it). `npm run build` writes the same
// page, bundled, for the window tests.
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

export default defineConfig({
  server: { host: "localhost", port: 3003, strictPort: true },
  build: {
    rollupOptions: { input: fileURLToPath(new URL("dashboard.html", import.meta.url)) },
  },
});

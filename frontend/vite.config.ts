import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

export default defineConfig({
  plugins: [react()],
  // Relative asset URLs: the same tree is served from the headless host and the window's own scheme.
  base: "./",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Small page; one file per kind keeps the embedded table short.
    assetsInlineLimit: 0,
    sourcemap: false,
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["./src/test-setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    passWithNoTests: true,
    // Two loaded cores in CI: a first render can take seconds.
    testTimeout: 20_000,
  },
});

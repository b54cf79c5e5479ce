import { defineConfig } from "vitest/config";

// The end-to-end suites against real processes (e2e/harness.ts), one project each, run alone with
// --project: page (chromium on veldrin-headless), agent (the bridge and the public endpoint), window
// (veldrin on Xvfb). One file at a time, each starting its own processes, in node, with room for an
// ASan build's start-up. No results cache: the suites may run at the same time from one tree.
export default defineConfig({
  test: {
    environment: "node",
    fileParallelism: false,
    testTimeout: 120_000,
    hookTimeout: 120_000,
    cache: false,
    projects: ["page", "agent", "window"].map((name) => ({
      extends: true,
      test: { name, include: [`e2e/${name}/**/*.test.ts`] },
    })),
  },
});

import { defineConfig } from "vitest/config";

// Browser tests against real processes: one file at a time (each starts its own dev stack and agent),
// in node, with room for an ASan build's start-up.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.test.ts"],
    fileParallelism: false,
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});

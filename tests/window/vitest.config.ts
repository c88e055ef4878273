import { defineConfig } from "vitest/config";

// The real-window tests: one file at a time, one test at a time (one X server, one program).
export default defineConfig({
  test: {
    include: ["tests/window/**/*.window.ts"],
    fileParallelism: false,
    sequence: { concurrent: false },
    testTimeout: 180_000,
    hookTimeout: 180_000,
  },
});

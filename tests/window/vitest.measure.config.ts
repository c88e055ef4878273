import { defineConfig } from "vitest/config";

// Measurements in the real window, run by hand (never in CI: their figures need a quiet machine):
//   TG_WINDOW_PROBE=build/release/native/tests/shell_probe npx vitest run --config tests/window/vitest.measure.config.ts
export default defineConfig({
  test: {
    include: ["tests/window/**/*.measure.ts"],
    fileParallelism: false,
    sequence: { concurrent: false },
    testTimeout: 1_800_000,
    hookTimeout: 180_000,
  },
});

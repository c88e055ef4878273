import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["shared/src/**/*.test.ts", "src/**/*.test.ts", "tools/**/*.test.ts", "tests/**/*.test.ts"],
    benchmark: { include: ["shared/src/**/*.bench.ts", "src/**/*.bench.ts", "tests/**/*.bench.ts"] },
  },
});

import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    // Property and adversarial tests do real work; on a small or busy machine they outlast the
    // five-second default without anything being wrong. A hang still fails, a minute later.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    benchmark: { include: ["shared/src/**/*.bench.ts", "src/**/*.bench.ts", "tests/**/*.bench.ts"] },
    projects: [
      {
        extends: true,
        test: {
          name: "node",
          include: ["shared/src/**/*.test.ts", "src/**/*.test.ts", "tools/**/*.test.ts", "tests/**/*.test.ts"],
        },
      },
      {
        // Components render into a document: their tests run under jsdom.
        extends: true,
        test: { name: "dom", include: ["src/**/*.test.tsx"], environment: "jsdom" },
      },
    ],
  },
});

import { defineConfig } from "vitest/config";

// The real-window tests: one file at a time, one test at a time (one X server, one program).
export default defineConfig({
  test: {
    include: ["tests/window/**/*.window.ts"],
    fileParallelism: false,
    sequence: { concurrent: false },
    testTimeout: 180_000,
    hookTimeout: 180_000,
    // A poll waits for a state the page reaches on its own time: on a loaded machine that is
    // seconds, not the one second vitest gives by default. A poll ends as soon as its state
    // holds, so a generous limit costs a passing run nothing.
    expect: { poll: { timeout: 20_000 } },
  },
});

// What both self-test scripts share: a line to standard error, a check that throws the run's
// failure sentence, and a wait that polls its condition until a deadline.
import { helperCore } from "./core";

export interface Kit {
  say(line: string): void;
  check(ok: boolean, what: string): asserts ok;
  fail(what: string): never;
  until(condition: () => boolean | Promise<boolean>, ms: number, what: string): Promise<void>;
  sleep(ms: number): Promise<void>;
}

/** Polling pace of `until`. */
export const POLL_MS = 25;

/** The kit of a script whose texts begin with `mode` ("helper selftest" or "helper selftest-sync"). */
export function kit(mode: string): Kit {
  const core = helperCore();
  const fail = (what: string): never => {
    throw new Error(mode + " failed: " + what);
  };
  const sleep = (ms: number): Promise<void> => new Promise((resolve) => setTimeout(resolve, ms));
  return {
    say: (line) => core.print(mode + ": " + line + "\n", true),
    check(ok, what) {
      if (!ok) fail(what);
    },
    fail,
    sleep,
    async until(condition, ms, what) {
      const deadline = Date.now() + ms;
      for (;;) {
        if (await condition()) return;
        if (Date.now() >= deadline) fail(what + ", after " + ms + " ms");
        await sleep(POLL_MS);
      }
    },
  };
}

import { createHash } from "node:crypto";
import { bench, describe } from "vitest";
import { noteText } from "./bench/texts.test-support";
import { chosenUtf8Writer, digestUtf8 } from "./hash";

// The remembered digests would answer repeated long texts at once: measure the hashing itself.
for (const [name, size] of [
  ["100 B", 100],
  ["64 KiB", 64 * 1024],
  ["5 MiB", 5 * 1024 * 1024],
] as const) {
  const text = noteText(size, 7);
  describe(`SHA-256 of a ${name} note`, () => {
    bench("node:crypto", () => {
      createHash("sha256").update(text, "utf8").digest("hex");
    });
    bench(`ours (${chosenUtf8Writer()} writer)`, () => {
      digestUtf8(text, chosenUtf8Writer());
    });
    bench("ours (own writer)", () => {
      digestUtf8(text, "own");
    });
  });
}

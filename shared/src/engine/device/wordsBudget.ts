// Which acked words stay in RAM. A shelf's notes may hold far more words than a tab should keep;
// every string laid into the texts map is counted (twice its UTF-16 length, oldest first), and
// after a step that leaves more than `WORDS_RAM_MAX` counted bytes the oldest go back to the
// disk (`ON_DISK`) until at most `WORDS_RAM_KEEP` remain, never the words a pending change needs.
//
// Single-threaded: it belongs to the engine's thread.

import { ON_DISK, quietly, type Words } from "../words";
import { WORDS_RAM_KEEP, WORDS_RAM_MAX } from "./types";

export class WordsBudget {
  /** Text key -> counted bytes, oldest first. */
  recent = new Map<string, number>();
  bytes = 0;
  private seeded = false;

  /** Words the disk held in RAM before anything was counted count as the oldest; once. */
  seed(texts: ReadonlyMap<string, unknown>): void {
    if (this.seeded) return;
    this.seeded = true;
    const all = new Map<string, number>();
    for (const [key, words] of texts) {
      if (typeof words !== "string" || this.recent.has(key)) continue;
      all.set(key, words.length * 2);
      this.bytes += words.length * 2;
    }
    for (const [key, n] of this.recent) all.set(key, n);
    this.recent = all;
  }

  /** A string laid into the texts map counts as the newest; anything else uncounts the key. */
  count(key: string, value: unknown): void {
    this.uncount(key);
    if (typeof value !== "string") return;
    const n = value.length * 2;
    this.recent.set(key, n);
    this.bytes += n;
  }

  uncount(key: string): void {
    const n = this.recent.get(key);
    if (n === undefined) return;
    this.recent.delete(key);
    this.bytes -= n;
  }

  clear(): void {
    this.recent.clear();
    this.bytes = 0;
  }

  /** Past the budget, the oldest words not kept go back to the disk, quietly. */
  trim(texts: Map<string, Words>, kept: (key: string) => boolean): void {
    if (this.bytes <= WORDS_RAM_MAX) return;
    for (const [key, n] of this.recent) {
      if (this.bytes <= WORDS_RAM_KEEP) break;
      if (kept(key)) continue;
      if (typeof texts.get(key) === "string") quietly(texts, key, ON_DISK);
      this.recent.delete(key);
      this.bytes -= n;
    }
  }
}

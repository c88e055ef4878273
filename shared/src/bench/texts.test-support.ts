// Deterministic note-like texts for benchmarks: words, a few non-ASCII letters, line breaks.

const WORDS = ["the", "grove", "note", "shelf", "tessel", "line", "merge", "draft", "été", "漢字", "sync", "😀", "words", "of", "a", "page"];

/** A text of about `bytes` UTF-16 units, the same for the same seed. */
export function noteText(bytes: number, seed: number): string {
  let state = seed >>> 0 || 1;
  const next = (n: number): number => {
    state = (Math.imul(state, 1_664_525) + 1_013_904_223) >>> 0;
    return state % n;
  };
  const parts: string[] = [];
  let length = 0;
  let line = 0;
  while (length < bytes) {
    const word = WORDS[next(WORDS.length)] as string;
    line += word.length + 1;
    const end = line > 40 + next(40) ? "\n" : " ";
    if (end === "\n") line = 0;
    parts.push(word, end);
    length += word.length + 1;
  }
  return parts.join("").slice(0, bytes);
}

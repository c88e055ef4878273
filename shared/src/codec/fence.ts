// Where a note file's front matter ends, and a held front-matter block turned into prose a
// reader can see: a fenced yaml code block that no backtick run inside it can close.
//
// Pure; callable from any thread.

/**
 * The offset just past the line that closes a front-matter block at the start of the text, or
 * the text's length when that line ends the text; -1 when the text opens no block ("---" and
 * LF or CR LF) or no line closes it. A closing line is "---", or "---" and a CR.
 */
export function frontmatterEnd(text: string): number {
  let at: number;
  if (text.startsWith("---\n")) at = 4;
  else if (text.startsWith("---\r\n")) at = 5;
  else return -1;
  while (at <= text.length) {
    const lf = text.indexOf("\n", at);
    const end = lf === -1 ? text.length : lf;
    const length = end - at;
    if ((length === 3 || (length === 4 && text.charCodeAt(at + 3) === 13)) && text.startsWith("---", at)) return lf === -1 ? text.length : lf + 1;
    if (lf === -1) return -1;
    at = lf + 1;
  }
  return -1;
}

/** The longest run of backticks in the text. */
function longestBacktickRun(text: string): number {
  let longest = 0;
  let run = 0;
  for (let i = 0; i < text.length; i++) {
    if (text.charCodeAt(i) === 96) {
      run++;
      if (run > longest) longest = run;
    } else run = 0;
  }
  return longest;
}

/**
 * The block as a fenced yaml code block: a fence of backticks one longer than the longest run
 * inside (at least three), "yaml", the block without its last line feed, and the fence again,
 * each on its own line.
 */
export function fencedFrontmatter(block: string): string {
  const inner = block.endsWith("\n") ? block.slice(0, -1) : block;
  const fence = "`".repeat(Math.max(3, longestBacktickRun(inner) + 1));
  return fence + "yaml\n" + inner + "\n" + fence + "\n";
}

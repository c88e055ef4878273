// Three-way merge of a note's words: the words that landed since the base (theirs) and this
// device's words (mine), merged line by line against the base. The same inputs give the same
// text on every device and at the service, so every order, bound and tie-break here is part
// of the contract between them.
//
// Whole lines shared at the head and the tail are cut off first (compared BLOCK characters at
// a time), so a small edit far from another costs only the lines around it. Without a shared
// tail every middle gets a closing line break for the line merge, and the merged text's last
// break is decided afterwards from who changed it.
//
// Pure and synchronous; callable from any thread of its home.

import { crlfOnly, LineTable, splitLines } from "./lines";
import { mergeLineIds } from "./mergeLines";

/** Characters compared at once when finding common heads and tails. */
export const BLOCK = 4096;

export interface MergeAnswer {
  readonly content: string;
  /** Both sides changed the same lines and mine was kept there: keep theirs as a version. */
  readonly overlap: boolean;
}

function commonPrefix(a: string, b: string): number {
  const most = Math.min(a.length, b.length);
  let i = 0;
  while (i + BLOCK <= most && a.slice(i, i + BLOCK) === b.slice(i, i + BLOCK)) i += BLOCK;
  while (i < most && a.charCodeAt(i) === b.charCodeAt(i)) i++;
  return i;
}

function commonSuffix(a: string, b: string, most: number): number {
  let i = 0;
  while (i + BLOCK <= most && a.slice(a.length - i - BLOCK, a.length - i) === b.slice(b.length - i - BLOCK, b.length - i)) {
    i += BLOCK;
  }
  while (i < most && a.charCodeAt(a.length - 1 - i) === b.charCodeAt(b.length - 1 - i)) i++;
  return i;
}

type Ending = "empty" | boolean;

function endingOf(text: string): Ending {
  return text === "" ? "empty" : text.endsWith("\n");
}

/** Merges mine and theirs, two edits of base. */
export function merge3(base: string, mine: string, theirs: string): MergeAnswer {
  if (mine === theirs || theirs === base) return { content: mine, overlap: false };
  if (mine === base) return { content: theirs, overlap: false };
  const mineWins: MergeAnswer = { content: mine, overlap: true };

  const prefix = Math.min(commonPrefix(base, mine), commonPrefix(base, theirs));
  const head = prefix === 0 ? 0 : base.lastIndexOf("\n", prefix - 1) + 1;
  const suffix = Math.min(
    commonSuffix(base, mine, Math.min(base.length, mine.length) - head),
    commonSuffix(base, theirs, Math.min(base.length, theirs.length) - head),
  );
  const firstBreak = suffix === 0 ? -1 : base.indexOf("\n", base.length - suffix);
  const tail = firstBreak < 0 ? 0 : base.length - (firstBreak + 1);

  const crlf = crlfOnly([base, mine, theirs]);
  const middle = (text: string): string => text.slice(head, text.length - tail);
  const closing = (text: string): string => {
    if (tail > 0 || text === "" || text.endsWith("\n")) return "";
    return crlf && !text.endsWith("\r") ? "\r\n" : "\n";
  };
  const baseMid = middle(base);
  const mineMid = middle(mine);
  const theirsMid = middle(theirs);
  const addedMine = closing(mineMid);
  const addedTheirs = closing(theirsMid);

  const table = new LineTable();
  const merged = mergeLineIds(
    table,
    table.idsOf(splitLines(baseMid + closing(baseMid))),
    table.idsOf(splitLines(mineMid + addedMine)),
    table.idsOf(splitLines(theirsMid + addedTheirs)),
  );
  if (table.work.exhausted) return mineWins;
  if (merged.lines.length > 1 && !base.includes("\n") && !mine.includes("\n") && !theirs.includes("\n")) {
    return mineWins;
  }

  let content = base.slice(0, head);
  for (const id of merged.lines) content += table.text(id);
  content += base.slice(base.length - tail);

  if (tail === 0 && content !== "") {
    const fb = endingOf(base);
    const fm = endingOf(mine);
    const ft = endingOf(theirs);
    let mineDecides: boolean;
    if (fm === "empty") mineDecides = false;
    else mineDecides = ft === "empty" || fm === ft || merged.fightAtEnd || fb === "empty" || fm !== fb;
    const decision = mineDecides ? fm : ft;
    const wantsBreak = decision === "empty" || decision;
    if (!wantsBreak) {
      const added = mineDecides ? addedMine : addedTheirs;
      if (added !== "" && content.endsWith(added)) content = content.slice(0, -added.length);
      else if (crlf && content.endsWith("\r\n")) content = content.slice(0, -2);
      else content = content.slice(0, -1);
      if (content === "" || content.endsWith("\n")) return mineWins;
    }
  }
  return { content, overlap: merged.overlap };
}

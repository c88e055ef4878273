// Filters on the editor's changes: the note's size cap and the front-matter lock. Changes the
// program applies (a newer version of the note, a merge) carry `programChange`: the lock lets
// them through, else the editor would silently show another text than the note; and they never
// enter the person's undo history.
//
// Pure; callable from the editor's thread.

import { Annotation, EditorState, Transaction, type ChangeSpec, type Extension, type Text, type TransactionSpec } from "@codemirror/state";
import { noteMaxBytesNow } from "../../shared/src/noteSize";
import { utf8Bytes } from "../../shared/src/utf8";
import { changesBetween } from "./changes";

/** Marks a transaction the program made: a newer version of the note, a merge. */
export const programChange = Annotation.define<boolean>();

/** The transaction that brings a newer text into the editor with the smallest changes. */
export function outsideText(state: EditorState, text: string): TransactionSpec {
  const changes: ChangeSpec[] = changesBetween(state.doc.toString(), text);
  return { changes, annotations: [programChange.of(true), Transaction.addToHistory.of(false), Transaction.remote.of(true)] };
}

function isProgram(tr: Transaction): boolean {
  return tr.annotation(programChange) === true || tr.annotation(Transaction.remote) === true;
}

const sizes = new WeakMap<Text, number>();

function docBytes(doc: Text): number {
  let bytes = sizes.get(doc);
  if (bytes === undefined) {
    bytes = 0;
    for (const iter = doc.iter(); !iter.next().done; ) bytes += utf8Bytes(iter.value);
    sizes.set(doc, bytes);
  }
  return bytes;
}

/** The UTF-8 bytes of [from, to) widened so that a surrogate pair the edge splits counts whole. */
function rangeBytes(doc: Text, from: number, to: number): number {
  const start = from > 0 && /[\uDC00-\uDFFF]/.test(doc.sliceString(from, from + 1)) ? from - 1 : from;
  const end = to < doc.length && /[\uD800-\uDBFF]/.test(doc.sliceString(to - 1, to)) ? to + 1 : to;
  return utf8Bytes(doc.sliceString(start, end));
}

/** The size after a transaction, counted from its changed ranges. */
export function bytesAfter(tr: Transaction): { before: number; after: number } {
  const before = docBytes(tr.startState.doc);
  let after = before;
  tr.changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => {
    after += utf8Bytes(inserted.toString()) - rangeBytes(tr.startState.doc, fromA, toA);
  });
  return { before, after };
}

/**
 * Refuses a change that would make the note larger than its cap, telling `onSizeRefused`. A
 * change that does not make the text larger always passes, so a note already over the cap can
 * still be cut down.
 */
export function sizeGuard(onSizeRefused?: (bytes: number) => void): Extension {
  return EditorState.changeFilter.of((tr) => {
    if (tr.changes.empty) return true;
    const cap = noteMaxBytesNow();
    if (tr.newDoc.length * 3 <= cap) return true;
    const { before, after } = bytesAfter(tr);
    if (after <= cap || after <= before) {
      sizes.set(tr.newDoc, after);
      return true;
    }
    onSizeRefused?.(after);
    return false;
  });
}

/** The end of the note's front matter block, or 0 when it has none. Looked for line by line, so a long note costs nothing. */
export function frontmatterLength(doc: Text): number {
  if (doc.lines < 2 || doc.line(1).text.replace(/\r$/, "") !== "---") return 0;
  for (let n = 2; n <= doc.lines; n++) {
    const line = doc.line(n);
    if (line.text.replace(/\r$/, "") === "---") return n < doc.lines ? line.to + 1 : line.to;
  }
  return 0;
}

/** Refuses the person's changes that touch the front matter; the program's own pass. */
export function frontmatterLock(): Extension {
  return EditorState.changeFilter.of((tr) => {
    if (tr.changes.empty || isProgram(tr)) return true;
    const end = frontmatterLength(tr.startState.doc);
    if (end === 0) return true;
    let touches = false;
    tr.changes.iterChangedRanges((fromA) => {
      if (fromA < end) touches = true;
    });
    return !touches;
  });
}

// Moving lines up and down (Alt-ArrowUp, Alt-ArrowDown) as state commands. The selected lines
// move; on a list item they take the whole item with its children along, and a neighbouring
// item of the same list is stepped over whole, so no child changes parent on the way. Inside a
// table the caret's row moves instead (raw line moves would break the table's shape).
//
// Pure; callable from the editor's thread.

import { ensureSyntaxTree, syntaxTree } from "@codemirror/language";
import { EditorSelection, type ChangeSpec, type EditorState, type SelectionRange, type StateCommand } from "@codemirror/state";
import type { SyntaxNode, Tree } from "@lezer/common";
import { runTableOperationAtCaret, tableAround } from "../tables/inState";

/** Lines first..last (1-based, inclusive). */
interface Lines {
  first: number;
  last: number;
}

/** A run of lines to move: the lines themselves, and the list item its first line starts (if any). */
interface Block extends Lines {
  item: SyntaxNode | null;
}

/** The tree with at least `upto` parsed, waiting briefly for it; else what there is. */
function treeUpTo(state: EditorState, upto: number): Tree {
  return ensureSyntaxTree(state, upto, 50) ?? syntaxTree(state);
}

/** The outermost list item that starts on line `n`, or null. */
function itemStartingOn(state: EditorState, tree: Tree, n: number): SyntaxNode | null {
  const line = state.doc.line(n);
  let found: SyntaxNode | null = null;
  tree.iterate({
    from: line.from,
    to: line.to,
    enter: (node) => {
      if (found !== null) return false;
      if (node.name === "ListItem" && node.from >= line.from) {
        found = node.node;
        return false;
      }
      return undefined;
    },
  });
  return found;
}

/** The innermost list item holding line `n`'s text, or null. */
function itemHolding(state: EditorState, tree: Tree, n: number): SyntaxNode | null {
  const line = state.doc.line(n);
  if (line.text.trim() === "") return null;
  for (let node: SyntaxNode | null = tree.resolveInner(line.to, -1); node !== null; node = node.parent) {
    if (node.name === "ListItem") return node;
  }
  return null;
}

/**
 * The lines a selection range moves: its lines, begun at the item its first line belongs to and
 * extended over every item that starts among them, children and continuation lines included.
 */
function blockOf(state: EditorState, tree: Tree, range: SelectionRange): Block {
  const { doc } = state;
  let first = doc.lineAt(range.from).number;
  let last = doc.lineAt(range.to > range.from && doc.lineAt(range.to).from === range.to ? range.to - 1 : range.to).number;
  const holder = itemHolding(state, tree, first);
  if (holder !== null) first = doc.lineAt(holder.from).number;
  for (let n = first; n <= last; n++) {
    const item = itemStartingOn(state, tree, n);
    if (item !== null) last = Math.max(last, doc.lineAt(item.to).number);
  }
  return { first, last, item: itemStartingOn(state, tree, first) };
}

const isBlank = (state: EditorState, n: number): boolean => state.doc.line(n).text.trim() === "";

/** Whether every line strictly between a and b is blank. */
function blanksBetween(state: EditorState, a: number, b: number): boolean {
  for (let n = a + 1; n < b; n++) if (!isBlank(state, n)) return false;
  return true;
}

/**
 * What the block trades places with: the item of the same list right beside it (with its
 * children; blank lines between stay where they are), else the one line beside it. Null at an end.
 */
function neighbourOf(state: EditorState, block: Block, up: boolean): Lines | null {
  const { doc } = state;
  if (up ? block.first === 1 : block.last === doc.lines) return null;
  if (block.item !== null) {
    // In a quote the list's children include the quote marks of its lines: only items count.
    let sibling: SyntaxNode | null = up ? block.item.prevSibling : block.item.nextSibling;
    while (sibling !== null && (sibling.name !== "ListItem" || (!up && doc.lineAt(sibling.from).number <= block.last))) sibling = up ? sibling.prevSibling : sibling.nextSibling;
    if (sibling !== null) {
      const first = doc.lineAt(sibling.from).number;
      const last = doc.lineAt(sibling.to).number;
      if (up ? blanksBetween(state, last, block.first) : blanksBetween(state, block.last, first)) return { first, last };
    }
  }
  const n = up ? block.first - 1 : block.last + 1;
  return { first: n, last: n };
}

/** The texts of lines first..last. */
function texts(state: EditorState, lines: Lines): string[] {
  const out: string[] = [];
  for (let n = lines.first; n <= lines.last; n++) out.push(state.doc.line(n).text);
  return out;
}

/**
 * The items of one numbered list inside `lines`, as line indexes within them and the span of
 * their numbers in the line: after the move the numbers stay in their places, not with the items.
 */
function numberedItems(state: EditorState, list: SyntaxNode | null, lines: Lines): { index: number; from: number; to: number }[] {
  if (list === null || list.name !== "OrderedList") return [];
  const out: { index: number; from: number; to: number }[] = [];
  for (let item = list.firstChild; item !== null; item = item.nextSibling) {
    const mark = item.name === "ListItem" ? item.getChild("ListMark") : null;
    const line = state.doc.lineAt(item.from);
    if (mark === null || line.number < lines.first || line.number > lines.last) continue;
    const digits = /^\d+/.exec(state.doc.sliceString(mark.from, mark.to));
    if (digits !== null) out.push({ index: line.number - lines.first, from: mark.from - line.from, to: mark.from - line.from + digits[0].length });
  }
  return out;
}

interface Move {
  change: ChangeSpec;
  /** Where a position in the moved block lands, given as old position. */
  map: (pos: number) => number;
}

/** The block and its neighbour trading places, blank lines between them kept in place. */
function moveBlock(state: EditorState, block: Block, neighbour: Lines, up: boolean): Move {
  const { doc } = state;
  const upper = up ? neighbour : block;
  const lower = up ? block : neighbour;
  const gap = { first: upper.last + 1, last: lower.first - 1 };
  const list = block.item?.parent ?? null;
  const lines = { first: upper.first, last: lower.last };
  const numbered = numberedItems(state, list, lines);
  // The new order of the region's lines, by their index in the old region.
  const order: number[] = [];
  for (let n = lower.first; n <= lower.last; n++) order.push(n - lines.first);
  for (let n = gap.first; n <= gap.last; n++) order.push(n - lines.first);
  for (let n = upper.first; n <= upper.last; n++) order.push(n - lines.first);
  const old = texts(state, lines);
  const fresh = order.map((i) => old[i] as string);
  // Numbered items keep the numbers of the places they move to.
  const numbers = numbered.map((it) => (old[it.index] as string).slice(it.from, it.to));
  const moved = order.map((i) => numbered.find((it) => it.index === i)).filter((it) => it !== undefined);
  const renumbered = new Map<number, { from: number; to: number; text: string }>();
  moved.forEach((it, k) => renumbered.set(it.index, { from: it.from, to: it.to, text: numbers[k] as string }));
  order.forEach((i, at) => {
    const r = renumbered.get(i);
    if (r !== undefined) fresh[at] = (old[i] as string).slice(0, r.from) + r.text + (old[i] as string).slice(r.to);
  });
  // Where each old line starts in the new text.
  const startOf = new Map<number, number>();
  let pos = doc.line(lines.first).from;
  order.forEach((i, at) => {
    startOf.set(i, pos);
    pos += (fresh[at] as string).length + 1;
  });
  const from = doc.line(lines.first).from;
  const to = doc.line(lines.last).to;
  return {
    change: { from, to, insert: fresh.join("\n") },
    map: (p) => {
      const line = doc.lineAt(p);
      const i = line.number - lines.first;
      let column = p - line.from;
      const r = renumbered.get(i);
      if (r !== undefined && column >= r.to) column += r.text.length - (r.to - r.from);
      return (startOf.get(i) as number) + column;
    },
  };
}

function moveLines(up: boolean): StateCommand {
  return ({ state, dispatch }) => {
    const { selection } = state;
    // Inside a table the caret's row moves; a refused move (the header, an end) leaves it be.
    if (selection.ranges.length === 1) {
      const table = tableAround(state, selection.main.head);
      if (table !== null && selection.main.from >= table.from && selection.main.to <= table.to) {
        const spec = runTableOperationAtCaret(state, up ? "row-up" : "row-down");
        if (spec !== null) dispatch(state.update(spec));
        return true;
      }
    }
    const tree = treeUpTo(state, state.doc.line(Math.min(state.doc.lines, state.doc.lineAt(selection.ranges[selection.ranges.length - 1]!.to).number + 1)).to);
    // One block per run of touching ranges.
    const blocks: Block[] = [];
    for (const range of selection.ranges) {
      const block = blockOf(state, tree, range);
      const last = blocks[blocks.length - 1];
      if (last !== undefined && block.first <= last.last + 1) last.last = Math.max(last.last, block.last);
      else blocks.push(block);
    }
    const moves: { block: Block; move: Move }[] = [];
    let reached = 0;
    for (const block of blocks) {
      const neighbour = neighbourOf(state, block, up);
      if (neighbour === null) return false;
      const lines = up ? { first: neighbour.first, last: block.last } : { first: block.first, last: neighbour.last };
      // Two blocks reaching for the same lines: moved as the person would see no sense in.
      if (lines.first <= reached) return false;
      reached = lines.last;
      moves.push({ block, move: moveBlock(state, block, neighbour, up) });
    }
    const mapPos = (p: number): number => {
      const n = state.doc.lineAt(p).number;
      const m = moves.find((x) => n >= x.block.first && n <= x.block.last);
      return m === undefined ? p : m.move.map(p);
    };
    // A range that ends at the start of the line after its block (whole lines selected) ends
    // after the block's last line where that goes.
    const mapEnd = (p: number, other: number): number => (p > other && p > 0 && state.doc.lineAt(p).from === p ? mapPos(p - 1) + 1 : mapPos(p));
    dispatch(
      state.update({
        changes: moves.map((m) => m.move.change),
        selection: EditorSelection.create(
          selection.ranges.map((r) => EditorSelection.range(mapEnd(r.anchor, r.head), mapEnd(r.head, r.anchor))),
          selection.mainIndex,
        ),
        scrollIntoView: true,
        userEvent: "move.line",
      }),
    );
    return true;
  };
}

/** Alt-ArrowUp: the selected lines (whole list items) above the previous line or item. */
export const moveLinesUp: StateCommand = moveLines(true);
/** Alt-ArrowDown: the selected lines (whole list items) below the next line or item. */
export const moveLinesDown: StateCommand = moveLines(false);

// The editor's commands in one table by id, with their labels and keys: the palette, the
// toolbars, the menus and the keymap all read it.

import type { StateCommand } from "@codemirror/state";
import { runTableOperationAtCaret } from "../tables/inState";
import { TABLE_OPERATIONS } from "../tables/operations";
import { cycleChecklist, insertCodeBlock, insertMathBlock, setHeading, toggleBlockquote, toggleBulletList, toggleChecklist, toggleChecklistStatus, toggleNumberedList } from "./blocks";
import { clearFormatting, insertLink, toggleComment, toggleInline, toggleInlineMath } from "./inline";
import { insertTable } from "./lists";
import { moveLinesDown, moveLinesUp } from "./moveLines";

export interface EditorCommand {
  id: string;
  label: string;
  run: StateCommand;
  /** CodeMirror key names ("Mod-b"). */
  keys?: readonly string[];
}

const headings: EditorCommand[] = [
  { id: "editor:set-heading-0", label: "Remove heading", run: setHeading(0) },
  ...[1, 2, 3, 4, 5, 6].map((n) => ({ id: `editor:set-heading-${n}`, label: `Heading ${n}`, run: setHeading(n) })),
];

/** Every formatting command, in the order the palette lists them. */
export const EDITOR_COMMANDS: readonly EditorCommand[] = [
  ...headings,
  { id: "editor:toggle-blockquote", label: "Quote", run: toggleBlockquote },
  { id: "editor:insert-codeblock", label: "Code block", run: insertCodeBlock },
  { id: "editor:toggle-bullet-list", label: "Bullet list", run: toggleBulletList },
  { id: "editor:toggle-numbered-list", label: "Numbered list", run: toggleNumberedList },
  { id: "editor:cycle-list-checklist", label: "Cycle checklist", run: cycleChecklist },
  { id: "editor:toggle-checklist", label: "Checklist", run: toggleChecklist },
  { id: "editor:toggle-checklist-status", label: "Toggle checked", run: toggleChecklistStatus },
  { id: "editor:toggle-comments", label: "Comment", run: toggleComment },
  { id: "editor:toggle-inline-math", label: "Inline math", run: toggleInlineMath },
  { id: "editor:insert-mathblock", label: "Insert math block", run: insertMathBlock },
  { id: "editor:insert-table", label: "Insert table", run: insertTable },
  { id: "editor:insert-link", label: "Insert Markdown link", run: insertLink, keys: ["Mod-k"] },
  { id: "editor:toggle-bold", label: "Bold", run: toggleInline("bold"), keys: ["Mod-b"] },
  { id: "editor:toggle-italics", label: "Italic", run: toggleInline("italic"), keys: ["Mod-i"] },
  { id: "editor:toggle-strikethrough", label: "Strikethrough", run: toggleInline("strikethrough") },
  { id: "editor:toggle-highlight", label: "Highlight", run: toggleInline("highlight") },
  { id: "editor:toggle-code", label: "Inline code", run: toggleInline("code") },
  { id: "editor:clear-formatting", label: "Clear formatting", run: clearFormatting },
  { id: "editor:swap-line-up", label: "Move line up", run: moveLinesUp, keys: ["Alt-ArrowUp"] },
  { id: "editor:swap-line-down", label: "Move line down", run: moveLinesDown, keys: ["Alt-ArrowDown"] },
];

/**
 * The table operations as commands ("editor:table-row-before" …) on the cell the caret is in:
 * false outside a table or where the operation is refused (the grid's menus run the same).
 */
export const TABLE_COMMANDS: readonly EditorCommand[] = TABLE_OPERATIONS.map((op) => ({
  id: `editor:table-${op.id}`,
  label: op.label,
  run: ({ state, dispatch }) => {
    const spec = runTableOperationAtCaret(state, op.id);
    if (spec === null) return false;
    dispatch(state.update(spec));
    return true;
  },
}));

const byId = new Map([...EDITOR_COMMANDS, ...TABLE_COMMANDS].map((c) => [c.id, c]));

/** A command by its id, or undefined. */
export function editorCommand(id: string): EditorCommand | undefined {
  return byId.get(id);
}

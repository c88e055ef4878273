// Smaller pieces of the note editor: front-matter line styling, typewriter mode's marks,
// leaving the editor upwards, and the panel interface other screens and the palette call.
//
// Callable from the page's thread.

import { redo, redoDepth, undo, undoDepth } from "@codemirror/commands";
import { openSearchPanel } from "@codemirror/search";
import type { EditorState, Extension, Range } from "@codemirror/state";
import { Decoration, EditorView, keymap, ViewPlugin, type DecorationSet, type ViewUpdate } from "@codemirror/view";
import { EDITOR_COMMANDS, type EditorCommand } from "./commands";
import { frontmatterLength } from "./guards";

// ---- Front matter -----------------------------------------------------------------------

const YAML_ENTRY = /^([^\s#:][^:]*?):(?=\s|$)/;

function frontmatterDecorations(state: EditorState): DecorationSet {
  const end = frontmatterLength(state.doc);
  if (end === 0) return Decoration.none;
  const out: Range<Decoration>[] = [];
  for (let pos = 0; pos < end; ) {
    const line = state.doc.lineAt(pos);
    if (line.text.replace(/\r$/, "") === "---") out.push(Decoration.line({ class: "cm-yaml-fence" }).range(line.from));
    else if (/^\s+-(\s|$)/.test(line.text)) out.push(Decoration.line({ class: "cm-yaml-list-item" }).range(line.from));
    else {
      const entry = YAML_ENTRY.exec(line.text);
      out.push(Decoration.line({ class: "cm-yaml-line" }).range(line.from));
      if (entry !== null) {
        const keyEnd = line.from + (entry[1] as string).length;
        out.push(Decoration.mark({ class: "cm-yaml-key" }).range(line.from, keyEnd));
        if (line.to > keyEnd + 1) out.push(Decoration.mark({ class: "cm-yaml-value" }).range(keyEnd + 1, line.to));
      }
    }
    pos = line.to + 1;
  }
  return Decoration.set(out, true);
}

/** Each line of the front matter styled as a fence, a key and value, a list item or other text. */
export function frontmatterStyling(): Extension {
  return ViewPlugin.fromClass(
    class {
      decorations: DecorationSet;
      constructor(view: EditorView) {
        this.decorations = frontmatterDecorations(view.state);
      }
      update(update: ViewUpdate): void {
        if (update.docChanged) this.decorations = frontmatterDecorations(update.state);
      }
    },
    { decorations: (plugin) => plugin.decorations },
  );
}

// ---- Typewriter mode --------------------------------------------------------------------

/** The sentence around `pos` within its line: from after the last ". ", "! " or "? " before it to the next one. */
export function sentenceAround(text: string, pos: number): { from: number; to: number } {
  let from = 0;
  for (let i = pos - 1; i > 0; i--) {
    if (/[.!?]/.test(text.charAt(i - 1)) && /\s/.test(text.charAt(i))) {
      from = i + 1;
      break;
    }
  }
  let to = text.length;
  for (let i = pos; i < text.length; i++) {
    if (/[.!?]/.test(text.charAt(i)) && (i + 1 === text.length || /\s/.test(text.charAt(i + 1)))) {
      to = i + 1;
      break;
    }
  }
  return { from: Math.min(from, pos), to: Math.max(to, pos) };
}

function focusDecorations(state: EditorState): DecorationSet {
  const head = state.selection.main.head;
  const line = state.doc.lineAt(head);
  // In the front matter only the caret's line is marked.
  if (head < frontmatterLength(state.doc) || line.text.trim() === "") return Decoration.set([Decoration.line({ class: "cm-focus-lead" }).range(line.from)]);
  const s = sentenceAround(line.text, head - line.from);
  const out: Range<Decoration>[] = [Decoration.line({ class: "cm-focus-lead" }).range(line.from)];
  if (s.to > s.from) out.push(Decoration.mark({ class: "cm-focus-sentence" }).range(line.from + s.from, line.from + s.to));
  return Decoration.set(out, true);
}

/** Typewriter mode: the caret's line held at a fixed height, its sentence and line marked. */
export function typewriterMode(): Extension {
  return [
    EditorView.editorAttributes.of({ class: "cm-focus-mode" }),
    EditorView.scrollMargins.of((view) => {
      const half = Math.max(0, view.dom.clientHeight / 2 - 24);
      return { top: half, bottom: half };
    }),
    ViewPlugin.fromClass(
      class {
        decorations: DecorationSet;
        constructor(view: EditorView) {
          this.decorations = focusDecorations(view.state);
        }
        update(update: ViewUpdate): void {
          if (update.docChanged || update.selectionSet) this.decorations = focusDecorations(update.state);
        }
      },
      { decorations: (plugin) => plugin.decorations },
    ),
  ];
}

// ---- Leaving the top --------------------------------------------------------------------

/** ArrowUp on the first line (and ArrowLeft at its start) leaves the editor upwards when the screen asks for it. */
export function leaveTop(onLeaveTop?: () => void, onLeaveStart?: () => void): Extension {
  return keymap.of([
    {
      key: "ArrowUp",
      run: (view) => {
        if (onLeaveTop === undefined || !view.state.selection.main.empty || view.state.doc.lineAt(view.state.selection.main.head).number !== 1) return false;
        onLeaveTop();
        return true;
      },
    },
    {
      key: "ArrowLeft",
      run: (view) => {
        const leave = onLeaveStart ?? onLeaveTop;
        if (leave === undefined || !view.state.selection.main.empty || view.state.selection.main.head !== 0) return false;
        leave();
        return true;
      },
    },
  ]);
}

// ---- The panel interface ----------------------------------------------------------------

/** What other screens and the command palette call on an open editor. */
export interface EditorPanel {
  getFormattingCommands(): readonly EditorCommand[];
  canUndo(): boolean;
  undo(): boolean;
  canRedo(): boolean;
  redo(): boolean;
  openFind(): boolean;
  run(id: string): boolean;
}

export function editorPanel(view: EditorView): EditorPanel {
  return {
    getFormattingCommands: () => EDITOR_COMMANDS,
    canUndo: () => undoDepth(view.state) > 0,
    undo: () => undo(view),
    canRedo: () => redoDepth(view.state) > 0,
    redo: () => redo(view),
    openFind: () => openSearchPanel(view),
    run: (id) => {
      const command = EDITOR_COMMANDS.find((c) => c.id === id);
      return command !== undefined && command.run(view);
    },
  };
}

// The note editor's composition: one list of CodeMirror extensions for live preview, source
// mode and reading view. Pieces that other parts of the page build (links, embeds, the link
// picker, file drops) plug in through the options.
//
// Callable from the page's thread.

import { history, historyKeymap, defaultKeymap, indentWithTab } from "@codemirror/commands";
import { HighlightStyle, indentUnit } from "@codemirror/language";
import { search, searchKeymap, openSearchPanel } from "@codemirror/search";
import { EditorState, Prec, StateField, type Extension } from "@codemirror/state";
import { EditorView, keymap, type KeyBinding } from "@codemirror/view";
import { tags } from "@lezer/highlight";
import { EDITOR_COMMANDS } from "./commands";
import { decreaseIndent, increaseIndent, listEnter, renumberOnBlank } from "./commands/lists";
import { frontmatterLock, sizeGuard } from "./guards";
import { noteHighlighting } from "./highlight";
import { noteMarkdown } from "./language";
import { livePreview } from "./livePreview";
import { previewWidgets } from "./previewWidgets";
import { selectionToolbar } from "./selectionToolbar";
import { commandToolbar } from "./commandToolbar";
import { backspaceBesideTable, deleteBesideTable } from "./tables/inState";
import { frontmatterStyling, leaveTop, typewriterMode } from "./extras";

export { changesBetween, type TextChange } from "./changes";
export { EDITOR_COMMANDS, editorCommand, TABLE_COMMANDS } from "./commands";
export { outsideText, programChange } from "./guards";
export { editorPanel, type EditorPanel } from "./extras";
export { selectionToolbarItems } from "./selectionToolbar";
export { COMMAND_TOOLBAR, SMALL_SCREEN } from "./commandToolbar";

export interface NoteEditorOptions {
  /** Source mode: the raw text, still styled. */
  source?: boolean;
  /** Reading view: read-only rendering. */
  preview?: boolean;
  lockFrontmatter?: boolean;
  typewriterMode?: boolean;
  onSizeRefused?: (bytes: number) => void;
  onLeaveTop?: () => void;
  onLeaveStart?: () => void;
  /** Further extensions other parts of the page contribute (links, embeds, file drops). */
  extra?: Extension[];
}

// The find panel speaks the program's own words.
const PHRASES = {
  Find: "Find",
  Replace: "Replace",
  next: "Next match (Enter)",
  previous: "Previous match (Shift+Enter)",
  all: "All",
  "match case": "Match case",
  "by word": "Match whole word",
  regexp: "Use regular expression",
  replace: "Replace",
  "replace all": "Replace all",
  close: "Close (Esc)",
};

const noteHighlight = HighlightStyle.define([
  { tag: tags.heading1, fontSize: "1.62em", fontWeight: "700" },
  { tag: tags.heading2, fontSize: "1.46em", fontWeight: "700" },
  { tag: tags.heading3, fontSize: "1.32em", fontWeight: "650" },
  { tag: tags.heading4, fontSize: "1.19em", fontWeight: "650" },
  { tag: tags.heading5, fontSize: "1.08em", fontWeight: "600" },
  { tag: tags.heading6, fontWeight: "600" },
  { tag: tags.strong, fontWeight: "700" },
  { tag: tags.emphasis, fontStyle: "italic" },
  { tag: tags.strikethrough, textDecoration: "line-through" },
  { tag: tags.monospace, fontFamily: "var(--font-mono, monospace)" },
  { tag: tags.link, textDecoration: "underline" },
  // Marks left showing (list bullets, table pipes) stay readable: the quietest ink the looks keep legible.
  { tag: [tags.processingInstruction, tags.meta], color: "var(--ink-3, #5f5951)" },
]);

// Right-to-left scripts: Hebrew, Arabic, Syriac, Thaana, N'Ko and their presentation forms.
const RTL = /[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFF]|\uD802[\uDC00-\uDFFF]|\uD83A[\uDC00-\uDFFF]/;

/**
 * Each line's own writing direction, switched on once the note holds right-to-left text: working
 * it out measures every line drawn on each change, which a note in one direction never needs.
 */
function lineDirections(): Extension {
  const hasRtl = StateField.define<boolean>({
    create: (state) => RTL.test(state.doc.toString()),
    update: (value, tr) => {
      if (value || !tr.docChanged) return value;
      let rtl = false;
      tr.changes.iterChanges((_fromA, _toA, _fromB, _toB, inserted) => {
        if (!rtl && RTL.test(inserted.toString())) rtl = true;
      });
      return rtl;
    },
  });
  return [hasRtl, EditorView.perLineTextDirection.from(hasRtl)];
}

function formattingKeys(): KeyBinding[] {
  const keys: KeyBinding[] = [];
  for (const command of EDITOR_COMMANDS) for (const key of command.keys ?? []) keys.push({ key, run: (view) => command.run(view) });
  return keys;
}

/** The note editor's extensions, in composition order. */
export function noteEditorExtensions(options: NoteEditorOptions = {}): Extension[] {
  const reading = options.preview === true;
  const mode = reading ? "reading" : options.source === true ? "source" : "live";
  const out: Extension[] = [
    noteMarkdown({ keymap: !reading }),
    noteHighlighting(noteHighlight),
    EditorState.tabSize.of(4),
    indentUnit.of("    "),
    EditorView.lineWrapping,
    lineDirections(),
    // In the tab order in every mode: reading view's text is not editable, and a keyboard user
    // must still reach it to scroll it.
    EditorView.contentAttributes.of({ tabindex: "0" }),
    EditorState.phrases.of(PHRASES),
  ];
  if (options.lockFrontmatter === true) out.push(frontmatterLock());
  if (reading) {
    out.push(EditorState.readOnly.of(true), EditorView.editable.of(false), EditorView.editorAttributes.of({ class: "cm-preview-mode" }), EditorView.contentAttributes.of({ spellcheck: "false" }));
  } else {
    out.push(
      EditorView.contentAttributes.of({ spellcheck: "true", autocapitalize: "sentences", autocorrect: "on" }),
      sizeGuard(options.onSizeRefused),
      renumberOnBlank,
      // The editor's own history: program changes carry addToHistory false and never come undone.
      history(),
      Prec.high(
        keymap.of([
          { key: "Enter", run: listEnter },
          { key: "Tab", run: increaseIndent, shift: decreaseIndent },
          { key: "Backspace", run: backspaceBesideTable },
          { key: "Delete", run: deleteBesideTable },
          ...formattingKeys(),
        ]),
      ),
      keymap.of([{ key: "Mod-h", run: openSearchPanel }, { key: "Mod-Alt-f", run: openSearchPanel }, ...searchKeymap, ...historyKeymap, ...defaultKeymap, indentWithTab]),
    );
  }
  if (!reading) out.push(leaveTop(options.onLeaveTop, options.onLeaveStart), selectionToolbar(), commandToolbar());
  out.push(livePreview(mode), previewWidgets(mode), search({ top: false }));
  if (mode !== "source") out.push(frontmatterStyling());
  if (options.typewriterMode === true) out.push(typewriterMode());
  out.push(...(options.extra ?? []));
  return out;
}

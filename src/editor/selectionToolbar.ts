// The selection toolbar: shown above a non-empty selection while the note is editable and has the
// focus. Inline formatting first; outside tables also "Turn into", "Lists" and "More formatting",
// each a menu. Alt+F10 takes the focus to it, arrows move along it, Escape gives it back.
//
// What it holds is a pure function of the state (`selectionToolbarItems`); the view side draws it
// as a tooltip and keeps the editor's selection while a pointer uses it.
//
// Callable from the page's thread.

import { StateEffect, StateField, type EditorState, type Extension } from "@codemirror/state";
import { EditorView, keymap, showTooltip, ViewPlugin, type Tooltip } from "@codemirror/view";
import { editorCommand } from "./commands";
import { openPopupMenu } from "./popupMenu";
import { focusToolbar, runFromToolbar, toolbarRow } from "./toolbar";
import { tableAround } from "./tables/inState";

export interface ToolbarGroup {
  label: string;
  ids: readonly string[];
}

export interface ToolbarItems {
  /** Buttons: command ids with a short face each. */
  buttons: readonly { id: string; face: string }[];
  /** Menus; none inside a table, where only inline formatting applies. */
  groups: readonly ToolbarGroup[];
}

const BUTTONS = [
  { id: "editor:toggle-bold", face: "B" },
  { id: "editor:toggle-italics", face: "I" },
  { id: "editor:toggle-strikethrough", face: "S" },
  { id: "editor:toggle-highlight", face: "H" },
  { id: "editor:toggle-code", face: "</>" },
  { id: "editor:insert-link", face: "Link" },
] as const;

const GROUPS: readonly ToolbarGroup[] = [
  { label: "Turn into", ids: ["editor:set-heading-0", ...[1, 2, 3, 4, 5, 6].map((n) => `editor:set-heading-${n}`), "editor:toggle-blockquote", "editor:insert-codeblock"] },
  { label: "Lists", ids: ["editor:toggle-bullet-list", "editor:toggle-numbered-list", "editor:toggle-checklist"] },
  { label: "More formatting", ids: ["editor:toggle-inline-math", "editor:toggle-comments", "editor:clear-formatting"] },
];

/** The label a toolbar shows for a command: "Turn into" reads "Text" for removing a heading. */
export function toolbarLabel(id: string): string {
  if (id === "editor:set-heading-0") return "Text";
  if (id === "editor:insert-link") return "Link";
  return editorCommand(id)?.label ?? id;
}

/** What the toolbar holds for this state, or null when it is not shown (no selection, read-only). */
export function selectionToolbarItems(state: EditorState): ToolbarItems | null {
  const { main } = state.selection;
  if (main.empty || state.readOnly) return null;
  return { buttons: BUTTONS, groups: tableAround(state, main.from) === null ? GROUPS : [] };
}

const setFocused = StateEffect.define<boolean>();

/** Whether the note or its toolbar has the focus. */
const focused = StateField.define<boolean>({
  create: () => false,
  update: (value, tr) => tr.effects.reduce((v, e) => (e.is(setFocused) ? e.value : v), value),
});

function drawToolbar(view: EditorView, items: ToolbarItems): HTMLElement {
  const { bar, button } = toolbarRow(view, "cm-selection-toolbar", "Formatting");
  for (const { id, face } of items.buttons) {
    const b = button(face, toolbarLabel(id));
    b.addEventListener("click", (event) => runFromToolbar(view, editorCommand(id)?.run, event.detail === 0));
  }
  for (const group of items.groups) {
    const b = button(group.label + " ▾", group.label);
    b.setAttribute("aria-haspopup", "menu");
    b.addEventListener("click", () => {
      const entries = group.ids.map((id) => ({ label: toolbarLabel(id), run: () => runFromToolbar(view, editorCommand(id)?.run, true) }));
      b.setAttribute("aria-expanded", "true");
      openPopupMenu(bar, b, group.label, entries, (byKey) => {
        b.setAttribute("aria-expanded", "false");
        if (byKey) b.focus();
      });
    });
  }
  return bar;
}

const toolbarField = StateField.define<readonly Tooltip[]>({
  create: () => [],
  update: (value, tr) => {
    // The same toolbar stays while neither the text, the selection nor the focus moved.
    if (!tr.docChanged && tr.selection === undefined && !tr.effects.some((e) => e.is(setFocused))) return value;
    const items = tr.state.field(focused) ? selectionToolbarItems(tr.state) : null;
    if (items === null) return [];
    const { main } = tr.state.selection;
    return [{ pos: main.from, above: true, strictSide: false, arrow: false, create: (view) => ({ dom: drawToolbar(view, items), offset: { x: 0, y: 6 } }) }];
  },
  provide: (field) => showTooltip.computeN([field], (state) => state.field(field)),
});

/** Keeps `focused` true while the focus is anywhere in the editor (its text, the toolbar, a menu). */
const focusWatch = ViewPlugin.define((view) => {
  const inside = (node: EventTarget | null): boolean => node instanceof Node && view.dom.contains(node);
  const onIn = (): void => {
    if (!view.state.field(focused)) view.dispatch({ effects: setFocused.of(true) });
  };
  const onOut = (event: FocusEvent): void => {
    if (!inside(event.relatedTarget) && view.state.field(focused)) view.dispatch({ effects: setFocused.of(false) });
  };
  view.dom.addEventListener("focusin", onIn);
  view.dom.addEventListener("focusout", onOut);
  if (view.hasFocus) queueMicrotask(onIn);
  return {
    destroy: () => {
      view.dom.removeEventListener("focusin", onIn);
      view.dom.removeEventListener("focusout", onOut);
    },
  };
});

/** Alt+F10 takes the focus to the toolbar's current button. */
const toToolbar = keymap.of([{ key: "Alt-F10", run: (view) => focusToolbar(view, ".cm-selection-toolbar") }]);

/** The selection toolbar for an editable note. */
export function selectionToolbar(): Extension {
  return [focused, toolbarField, focusWatch, toToolbar];
}

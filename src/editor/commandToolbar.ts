// The command toolbar of small screens: one row of the editor's commands pinned below the note
// while it is editable and the window is narrow, where the selection toolbar and the keys are
// not enough (a touch keyboard has no Mod-b). The row scrolls sideways when it does not fit.
// Alt+F10 reaches it (the selection toolbar first when one is shown), arrows move along it,
// Escape gives the focus back to the note.
//
// Which commands it holds is data (`COMMAND_TOOLBAR`); the view side is a CodeMirror panel.
//
// Callable from the page's thread.

import { StateEffect, StateField, type Extension, type StateCommand } from "@codemirror/state";
import { EditorView, keymap, showPanel, ViewPlugin, type Panel } from "@codemirror/view";
import { editorCommand } from "./commands";
import { decreaseIndent, increaseIndent } from "./commands/lists";
import { focusToolbar, runFromToolbar, toolbarRow } from "./toolbar";

/** A small screen, as the note page lays itself out for one. */
export const SMALL_SCREEN = "(max-width: 720px)";

export interface CommandToolbarEntry {
  face: string;
  label: string;
  run: StateCommand;
}

function command(id: string, face: string, label?: string): CommandToolbarEntry {
  const found = editorCommand(id);
  if (found === undefined) throw new Error(`no editor command ${id}`);
  return { face, label: label ?? found.label, run: found.run };
}

/** The toolbar's buttons, in order. */
export const COMMAND_TOOLBAR: readonly CommandToolbarEntry[] = [
  { face: "⇤", label: "Decrease indent", run: decreaseIndent },
  { face: "⇥", label: "Increase indent", run: increaseIndent },
  command("editor:swap-line-up", "↑"),
  command("editor:swap-line-down", "↓"),
  command("editor:toggle-checklist", "☑"),
  command("editor:toggle-bullet-list", "•"),
  command("editor:toggle-numbered-list", "1."),
  command("editor:set-heading-1", "H1"),
  command("editor:set-heading-2", "H2"),
  command("editor:set-heading-3", "H3"),
  command("editor:toggle-bold", "B"),
  command("editor:toggle-italics", "I"),
  command("editor:toggle-strikethrough", "S"),
  command("editor:toggle-highlight", "A"),
  command("editor:toggle-code", "</>"),
  command("editor:insert-link", "Link", "Link"),
  command("editor:toggle-blockquote", "❝"),
  command("editor:insert-codeblock", "{ }"),
  command("editor:toggle-inline-math", "∑"),
  command("editor:clear-formatting", "Tₓ"),
];

const setSmall = StateEffect.define<boolean>();

function smallNow(): boolean {
  return typeof matchMedia === "function" && matchMedia(SMALL_SCREEN).matches;
}

/** Whether the window is narrow now; a state made away from a window never is. */
const smallScreen = StateField.define<boolean>({
  create: smallNow,
  update: (value, tr) => tr.effects.reduce((v, e) => (e.is(setSmall) ? e.value : v), value),
  provide: (field) => showPanel.from(field, (small) => (small ? drawPanel : null)),
});

function drawPanel(view: EditorView): Panel {
  const { bar, button } = toolbarRow(view, "cm-command-toolbar", "Commands");
  for (const entry of COMMAND_TOOLBAR) {
    const b = button(entry.face, entry.label);
    b.addEventListener("click", (event) => runFromToolbar(view, entry.run, event.detail === 0));
  }
  return { dom: bar };
}

/** Follows the window across the small-screen width. */
const widthWatch = ViewPlugin.define((view) => {
  if (typeof matchMedia !== "function") return {};
  const query = matchMedia(SMALL_SCREEN);
  const onChange = (): void => {
    if (view.state.field(smallScreen) !== query.matches) view.dispatch({ effects: setSmall.of(query.matches) });
  };
  query.addEventListener("change", onChange);
  return { destroy: () => query.removeEventListener("change", onChange) };
});

/** The command toolbar of an editable note on small screens. */
export function commandToolbar(): Extension {
  return [smallScreen, widthWatch, keymap.of([{ key: "Alt-F10", run: (view) => focusToolbar(view, ".cm-command-toolbar") }])];
}

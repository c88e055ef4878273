// A row of the editor's own buttons that is one stop for the keyboard: the current button takes
// the focus, arrows move along the row, Home and End go to its ends, Escape gives the focus back
// to the note. A pointer on a button leaves the note's selection and focus where they were.
//
// Callable from the page's thread.

import type { StateCommand } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";

export interface ToolbarRow {
  bar: HTMLElement;
  /** Adds a button showing `face`, named `label` (its name only when the face says less). */
  button(face: string, label: string): HTMLButtonElement;
}

/** A toolbar element (`role="toolbar"`) named `label`, with the row's keys. */
export function toolbarRow(view: EditorView, className: string, label: string): ToolbarRow {
  const bar = document.createElement("div");
  bar.className = className;
  bar.setAttribute("role", "toolbar");
  bar.setAttribute("aria-label", label);
  const controls: HTMLButtonElement[] = [];
  bar.addEventListener("keydown", (event) => {
    const index = controls.indexOf(event.target as HTMLButtonElement);
    if (index < 0) return;
    const step = event.key === "ArrowRight" ? 1 : event.key === "ArrowLeft" ? -1 : 0;
    let next: HTMLButtonElement | undefined;
    if (step !== 0) next = controls[(index + step + controls.length) % controls.length];
    else if (event.key === "Home") next = controls[0];
    else if (event.key === "End") next = controls[controls.length - 1];
    else if (event.key === "Escape") view.focus();
    else return;
    if (next !== undefined) {
      for (const c of controls) c.tabIndex = c === next ? 0 : -1;
      next.focus();
      next.scrollIntoView({ block: "nearest", inline: "nearest" });
    }
    event.preventDefault();
    event.stopPropagation();
  });
  const button = (face: string, name: string): HTMLButtonElement => {
    const b = document.createElement("button");
    b.type = "button";
    b.className = "cm-toolbar-button";
    if (face === name) b.textContent = face;
    else {
      // The face is a picture of the command ("H1" for "Heading 1", "1." for "Numbered list"),
      // drawn by the style sheet like an icon; the button is named by its label.
      b.dataset.face = face;
      b.setAttribute("aria-label", name);
    }
    b.title = name;
    b.tabIndex = controls.length === 0 ? 0 : -1;
    b.addEventListener("mousedown", (event) => event.preventDefault());
    controls.push(b);
    bar.appendChild(b);
    return b;
  };
  return { bar, button };
}

/** Runs a command from a toolbar; chosen by key, the note takes the focus back first. */
export function runFromToolbar(view: EditorView, run: StateCommand | undefined, byKey: boolean): void {
  if (run === undefined) return;
  if (byKey) view.focus();
  run(view);
}

/** Gives the focus to the current button of the first toolbar matching `css` in the editor. */
export function focusToolbar(view: EditorView, css: string): boolean {
  const target = view.dom.querySelector<HTMLButtonElement>(`${css} button[tabindex='0']`);
  if (target === null) return false;
  target.focus();
  return true;
}

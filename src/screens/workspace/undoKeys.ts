// The page's one handler for Undo and Redo keys: Ctrl (or Cmd) with Z undoes, with Shift+Z or Y
// redoes, in the shelf pane's history or the page's, whichever the person last pressed in or
// focused. Keys typed into a field, an editable element, the note editor and its chrome, a dialog,
// or while a menu or the command palette is open, are theirs and never reach the workspace.
//
// Single-threaded: the page's event loop.

import type { Direction, Where } from "../../lib/history";
import type { UndoToast } from "../../app/shelf/undo";

/** Elements whose keys are their own: fields, editable text, the note editor and its chrome, dialogs. */
const OWN_KEYS = ["input", "textarea", "select", "[contenteditable]:not([contenteditable='false'])", ".cm-editor", "[data-note-editor]", "[data-note-chrome]", "dialog", "[role='dialog']", "[role='alertdialog']", "[aria-modal='true']"].join(",");
/** Places where a press means neither the shelf nor the page. */
const NO_PLACE = ["[role='menu']", "[role='menubar']", "[role='listbox']", "dialog", "[role='dialog']", "[role='alertdialog']", "[data-command-palette]", "[data-toast]", "[role='alert']"].join(",");
/** Open menus and the command palette: while one is open the keys are its own. */
const OPEN_OVERLAY = ["[role='menu']:not([hidden])", "[data-command-palette]:not([hidden])"].join(",");
const SHELF_PANE = ".shelf-pane, [data-undo-place='shelf']";

export interface KeyFacts {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  isComposing?: boolean;
  defaultPrevented?: boolean;
}

/** The direction a key asks for; undefined for any other key. */
export function undoKeyDirection(e: KeyFacts): Direction | undefined {
  if (e.altKey || e.isComposing === true || e.defaultPrevented === true) return undefined;
  if (!(e.ctrlKey || e.metaKey)) return undefined;
  const key = e.key.toLowerCase();
  if (key === "z") return e.shiftKey ? "redo" : "undo";
  if (key === "y" && !e.shiftKey) return "redo";
  return undefined;
}

function asElement(target: EventTarget | null): Element | null {
  return target !== null && typeof (target as Element).closest === "function" ? (target as Element) : null;
}

/** Whether keys at this element belong to it rather than to the workspace. */
export function keysAreOwn(target: EventTarget | null): boolean {
  const el = asElement(target);
  if (el === null) return false;
  if (el.closest(OWN_KEYS) !== null) return true;
  return (el as HTMLElement).isContentEditable === true;
}

/** The place a press or focus at this element gives: the shelf pane, the page, or none. */
export function placeOfElement(target: EventTarget | null): Where | null {
  const el = asElement(target);
  if (el === null) return null;
  if (el.closest(NO_PLACE) !== null) return null;
  return el.closest(SHELF_PANE) !== null ? "shelf" : "page";
}

export interface UndoKeysOptions {
  /** The shelf open in the workspace, if any. */
  shelfId: () => string | undefined;
  /** Runs Undo or Redo there; answers what to tell the person. */
  run: (shelfId: string, direction: Direction, where: Where) => Promise<{ toast?: UndoToast }>;
  /** Shows a toast (key "undo": a newer one replaces the older). */
  toast: (toast: UndoToast) => void;
  /** Told when the place changes (the facade's setPlace). */
  onPlace?: (where: Where) => void;
}

/** Installs the handler on a document; answers how to remove it. */
export function installUndoKeys(doc: Document, options: UndoKeysOptions): () => void {
  let where: Where = "page";
  const follow = (event: Event): void => {
    const next = placeOfElement(event.target);
    if (next === null || next === where) return;
    where = next;
    options.onPlace?.(where);
  };
  const onKey = (event: KeyboardEvent): void => {
    const direction = undoKeyDirection(event);
    if (direction === undefined) return;
    if (keysAreOwn(event.target) || keysAreOwn(doc.activeElement)) return;
    if (doc.querySelector(OPEN_OVERLAY) !== null) return;
    const shelfId = options.shelfId();
    if (shelfId === undefined) return;
    event.preventDefault();
    void options.run(shelfId, direction, where).then(
      (out) => {
        if (out.toast !== undefined) options.toast(out.toast);
      },
      () => options.toast({ key: "undo", text: `Could not ${direction}. Your changes are still saved locally.`, tone: "problem" }),
    );
  };
  doc.addEventListener("pointerdown", follow, true);
  doc.addEventListener("focusin", follow, true);
  doc.addEventListener("keydown", onKey);
  return () => {
    doc.removeEventListener("pointerdown", follow, true);
    doc.removeEventListener("focusin", follow, true);
    doc.removeEventListener("keydown", onKey);
  };
}

// The editor's steps in the page's history: each new step of an editor surface's own history
// becomes a "cm" entry of the page, and Undo or Redo on the page steps it in the surface that
// made it — refused with words when that surface now shows the other mode, dropped when the
// surface is gone.
//
// Single-threaded: the page's event loop.

import { redo, redoDepth, undo, undoDepth } from "@codemirror/commands";
import type { EditorView } from "@codemirror/view";
import { configurePageEditors, MADE_IN_NOTE, MADE_IN_SOURCE, pushEditorEntry, type EditorEntry, type EditorStepAnswer } from "../shelf/undo";

/** The label of an editor step in undo menus and notices. */
export const EDITOR_STEP_LABEL = "Typing";

interface Surface {
  shelfId: string;
  place: string;
  noteId: string;
  mode: () => string;
  view: () => EditorView | undefined;
}

const surfaces = new Map<string, Surface>();
let configured = false;

function stepIn(entry: EditorEntry, direction: "undo" | "redo"): EditorStepAnswer {
  const surface = surfaces.get(entry.surface);
  const view = surface?.view();
  if (surface === undefined || view === undefined) return { status: "gone" };
  if (surface.mode() !== entry.mode) return { status: "elsewhere", text: entry.mode === "source" ? MADE_IN_SOURCE : MADE_IN_NOTE };
  const before = direction === "undo" ? undoDepth(view.state) : redoDepth(view.state);
  if (before === 0) return { status: "gone" };
  (direction === "undo" ? undo : redo)(view);
  return { status: "done" };
}

function configure(): void {
  if (configured) return;
  configured = true;
  configurePageEditors({ step: async (_shelfId, _place, entry, direction) => stepIn(entry, direction) });
}

/**
 * Registers an editor surface of a page; answers what it calls after each transaction (with the
 * undo depth before it) and how it unregisters.
 */
export function editorSurface(surfaceId: string, surface: Surface): { afterTransaction: (depthBefore: number, depthAfter: number, undoOrRedo: boolean) => void; dispose: () => void } {
  configure();
  surfaces.set(surfaceId, surface);
  return {
    afterTransaction(depthBefore, depthAfter, undoOrRedo) {
      // A step undone or redone in the editor moved through the page's history already.
      if (undoOrRedo || depthAfter <= depthBefore) return;
      pushEditorEntry(surface.shelfId, surface.place, { surface: surfaceId, mode: surface.mode(), noteId: surface.noteId, label: EDITOR_STEP_LABEL });
    },
    dispose() {
      if (surfaces.get(surfaceId) === surface) surfaces.delete(surfaceId);
    },
  };
}

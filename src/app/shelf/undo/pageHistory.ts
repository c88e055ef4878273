// A page's own history: the editor's steps ("cm") and the workspace steps made on the page
// ("ws") in one order, so that Undo on a page takes back whatever was done there last, whether
// typed in the editor or changed through the shelf.
//
// Single-threaded: the page's event loop.

import { getAuthGeneration } from "../../../lib/authScope";
import { histories, runStep, SHELF_PLACE, type Direction } from "../../../lib/history";

/** An editor step: made in an editor surface (its mode), on a note, with its label. */
export interface EditorEntry {
  kind: "cm";
  surface: string;
  mode: string;
  noteId: string;
  label: string;
}
export interface WorkspaceEntry {
  kind: "ws";
  stepId: number;
}
export type PageEntry = EditorEntry | WorkspaceEntry;

/** How an editor step was stepped: done; its surface is gone; or it waits in another surface (the text says where). */
export type EditorStepAnswer = { status: "done" } | { status: "gone" } | { status: "elsewhere"; text: string };

export interface PageEditors {
  /** Steps an editor entry in its live surface, an open editor of the place, or the note's draft. */
  step: (shelfId: string, place: string, entry: EditorEntry, direction: Direction) => Promise<EditorStepAnswer>;
}

export const NOTHING_ON_PAGE: Readonly<Record<Direction, string>> = Object.freeze({
  undo: "Nothing to undo on this page. Changes made on other pages are undone on those pages.",
  redo: "Nothing to redo on this page.",
});
export const MADE_IN_SOURCE = "That step was made in Source. Switch to Source to undo it.";
export const MADE_IN_NOTE = "That step was made in the note. Go back to it to undo it.";

interface Lists {
  undo: PageEntry[];
  redo: PageEntry[];
}

class PageHistories {
  private byKey = new Map<string, Lists>();
  private generation = getAuthGeneration();
  private editors: PageEditors | undefined;
  private readonly listeners = new Set<() => void>();

  constructor() {
    histories.onPushed((shelfId, place, stepId) => {
      if (place !== SHELF_PLACE) this.push(shelfId, place, { kind: "ws", stepId });
    });
  }

  private lists(shelfId: string, place: string): Lists {
    const now = getAuthGeneration();
    if (now !== this.generation) {
      this.generation = now;
      this.byKey = new Map();
    }
    const k = shelfId + "\u0000" + place;
    let l = this.byKey.get(k);
    if (l === undefined) this.byKey.set(k, (l = { undo: [], redo: [] }));
    return l;
  }

  private changed(): void {
    for (const fn of [...this.listeners]) {
      try {
        fn();
      } catch (e) {
        console.error("[undo] listener failed", e);
      }
    }
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  }

  configure(editors: PageEditors | undefined): void {
    this.editors = editors;
  }

  /** A new entry on a page: it goes on top and clears redo. */
  push(shelfId: string, place: string, entry: PageEntry): void {
    const l = this.lists(shelfId, place);
    l.undo.push(entry);
    l.redo = [];
    this.changed();
  }

  /** The top entry that still stands, dropping workspace entries whose step left the history. */
  top(shelfId: string, place: string, direction: Direction): PageEntry | undefined {
    const list = this.lists(shelfId, place)[direction];
    while (list.length > 0) {
      const e = list[list.length - 1] as PageEntry;
      if (e.kind === "cm" || histories.has(shelfId, place, e.stepId)) return e;
      list.pop();
    }
    return undefined;
  }

  entries(shelfId: string, place: string): { undo: readonly PageEntry[]; redo: readonly PageEntry[] } {
    const l = this.lists(shelfId, place);
    return { undo: l.undo.slice(), redo: l.redo.slice() };
  }

  private move(shelfId: string, place: string, direction: Direction, entry: PageEntry): void {
    const l = this.lists(shelfId, place);
    const from = l[direction];
    const i = from.indexOf(entry);
    if (i >= 0) from.splice(i, 1);
    l[direction === "undo" ? "redo" : "undo"].push(entry);
    this.changed();
  }

  private drop(shelfId: string, place: string, direction: Direction, entry: PageEntry): void {
    const from = this.lists(shelfId, place)[direction];
    const i = from.indexOf(entry);
    if (i >= 0) from.splice(i, 1);
    this.changed();
  }

  /** Undoes or redoes the page's top entry; answers what the person is told. */
  async run(shelfId: string, place: string, direction: Direction): Promise<{ ran: boolean; text: string; problem?: boolean; busy?: boolean }> {
    const done = direction === "undo" ? "Undid" : "Redid";
    for (;;) {
      const entry = this.top(shelfId, place, direction);
      if (entry === undefined) return { ran: false, text: NOTHING_ON_PAGE[direction] };
      if (entry.kind === "cm") {
        const answer: EditorStepAnswer = this.editors === undefined ? { status: "gone" } : await this.editors.step(shelfId, place, entry, direction);
        if (answer.status === "gone") {
          this.drop(shelfId, place, direction, entry);
          continue;
        }
        if (answer.status === "elsewhere") return { ran: false, text: answer.text };
        this.move(shelfId, place, direction, entry);
        return { ran: true, text: done + ": " + entry.label };
      }
      histories.raise(shelfId, place, direction, entry.stepId);
      const out = await runStep(shelfId, place, direction);
      if (out.busy === true) return { ran: false, text: "", busy: true };
      const state = histories.state(shelfId, place);
      if (histories.has(shelfId, place, entry.stepId)) {
        const inOther = (direction === "undo" ? state.redo : state.undo).some((s) => s.stepId === entry.stepId);
        if (inOther) this.move(shelfId, place, direction, entry);
      } else this.drop(shelfId, place, direction, entry);
      if (out.failed === true) return { ran: false, text: `Could not ${direction}. Your changes are still saved locally.`, problem: true };
      if (state.error !== undefined) return { ran: out.ran, text: state.error, problem: true };
      if (state.notice !== undefined) return { ran: out.ran, text: state.notice };
      return out.ran ? { ran: true, text: done + " the last change." } : { ran: false, text: `Could not ${direction} this.`, problem: true };
    }
  }

  reset(): void {
    this.byKey = new Map();
    this.changed();
  }
}

/** The page's histories of editor and workspace entries. */
export const pageHistories = new PageHistories();

/** Installs how editor entries are stepped (the note session does). */
export function configurePageEditors(editors: PageEditors | undefined): void {
  pageHistories.configure(editors);
}

/** Adds an editor step to a page's history (the note session does, once per step it records). */
export function pushEditorEntry(shelfId: string, place: string, entry: Omit<EditorEntry, "kind">): void {
  pageHistories.push(shelfId, place, { kind: "cm", ...entry });
}

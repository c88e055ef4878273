// Undo and redo as screens use them: run the shelf pane's history or the current page's, hear
// what to tell the person (a toast keyed "undo"), and read the Undo and Redo rows of a menu,
// observable so buttons enable and relabel themselves as the histories change.
//
// Single-threaded: the page's event loop.

import { histories, pagePlaceOf, runStep, SHELF_PLACE, type Direction, type Step, type Where } from "../../../lib/history";
import { shelfCaches } from "../../../lib/shelfCache";
import { observable, type Observable } from "../observable";
import { pageHistories, type PageEntry } from "./pageHistory";

export const UNDO_TOAST_KEY = "undo";
export const NOTHING_IN_SHELF: Readonly<Record<Direction, string>> = Object.freeze({ undo: "Nothing to undo in the shelf.", redo: "Nothing to redo in the shelf." });

/** What the person is told after an Undo or Redo. */
export interface UndoToast {
  key: typeof UNDO_TOAST_KEY;
  text: string;
  tone: "info" | "problem";
}

export interface UndoOutcome {
  /** A step ran. */
  ran: boolean;
  /** What to tell the person; none when another run of that history was still going. */
  toast?: UndoToast;
}

const pagePlaces = new Map<string, string | undefined>();

/** The current route and whether the shelf pane or the page has the focus: where new steps go. */
export function setPlace(shelfId: string, path: string, where: Where): void {
  const page = pagePlaceOf(path, (viewId) => {
    const view = shelfCaches.row("view", viewId, shelfId);
    return view !== null && view !== undefined && typeof view.libraryId === "string" ? view.libraryId : undefined;
  });
  const pagePlace = page !== undefined && page.shelfId === shelfId ? page.place : undefined;
  pagePlaces.set(shelfId, pagePlace);
  histories.setPlace(shelfId, where === "page" && pagePlace !== undefined ? pagePlace : SHELF_PLACE);
}

/** The page place of the shelf's current route, if any. */
export function pagePlace(shelfId: string): string | undefined {
  return pagePlaces.get(shelfId);
}

function toast(text: string, problem = false): UndoToast {
  return { key: UNDO_TOAST_KEY, text, tone: problem ? "problem" : "info" };
}

/** Runs the top step of the shelf pane's history, or of the current page's, in that direction. */
export async function runUndo(shelfId: string, direction: Direction, where: Where): Promise<UndoOutcome> {
  if (where === "page") {
    const place = pagePlace(shelfId);
    if (place === undefined) return { ran: false, toast: toast(direction === "undo" ? "Nothing to undo on this page. Changes made on other pages are undone on those pages." : "Nothing to redo on this page.") };
    const out = await pageHistories.run(shelfId, place, direction);
    if (out.busy === true) return { ran: false };
    return { ran: out.ran, toast: toast(out.text, out.problem === true) };
  }
  const out = await runStep(shelfId, SHELF_PLACE, direction);
  if (out.busy === true) return { ran: false };
  const state = histories.state(shelfId, SHELF_PLACE);
  if (out.failed === true) return { ran: false, toast: toast(`Could not ${direction}. Your changes are still saved locally.`, true) };
  if (state.error !== undefined) return { ran: out.ran, toast: toast(state.error, true) };
  if (state.notice !== undefined) return { ran: out.ran, toast: toast(state.notice) };
  return { ran: out.ran, toast: toast(NOTHING_IN_SHELF[direction]) };
}

/** Undoes in the shelf pane ("shelf") or on the current page ("page"). */
export const undo = (shelfId: string, where: Where): Promise<UndoOutcome> => runUndo(shelfId, "undo", where);
/** Redoes in the shelf pane ("shelf") or on the current page ("page"). */
export const redo = (shelfId: string, where: Where): Promise<UndoOutcome> => runUndo(shelfId, "redo", where);

/** The top step of a list as a menu shows it. */
export interface MenuStep {
  label: string;
  blocked?: string;
  reserved?: boolean;
}

/** One row of the undo menu: its words, tooltip, and whether it can be chosen. */
export interface MenuRow {
  direction: Direction;
  text: string;
  tooltip?: string;
  disabled: boolean;
}

export interface UndoMenu {
  undo: MenuStep | null;
  redo: MenuStep | null;
  busy: boolean;
  notice?: string;
  error?: string;
  rows: [MenuRow, MenuRow];
}

function menuStep(step: Step | undefined): MenuStep | null {
  if (step === undefined) return null;
  const out: MenuStep = { label: step.label };
  if (step.blocked !== undefined) out.blocked = step.blocked;
  if (step.reserved === true) out.reserved = true;
  return out;
}

function lowerFirst(label: string): string {
  return label.length === 0 ? label : label.charAt(0).toLowerCase() + label.slice(1);
}

/** The words of one menu row. */
export function menuRow(direction: Direction, step: MenuStep | null, busy: boolean): MenuRow {
  const verb = direction === "undo" ? "Undo" : "Redo";
  if (step === null) return { direction, text: verb, disabled: true };
  const row: MenuRow = { direction, text: (step.blocked !== undefined ? "Can't undo" : verb) + " " + lowerFirst(step.label), disabled: busy };
  if (step.blocked !== undefined) row.tooltip = step.blocked;
  if (step.reserved === true) {
    row.disabled = true;
    row.tooltip = step.label + " is still running";
  }
  return row;
}

function pageStep(shelfId: string, place: string, entry: PageEntry | undefined, direction: Direction): MenuStep | null {
  if (entry === undefined) return null;
  if (entry.kind === "cm") return { label: entry.label };
  const state = histories.state(shelfId, place);
  return menuStep((direction === "undo" ? state.undo : state.redo).find((s) => s.stepId === entry.stepId));
}

/** The undo menu of the shelf pane or of the current page. */
export function undoMenu(shelfId: string, where: Where): UndoMenu {
  let undoStep: MenuStep | null;
  let redoStep: MenuStep | null;
  let place: string | undefined = SHELF_PLACE;
  if (where === "page") {
    place = pagePlace(shelfId);
    undoStep = place === undefined ? null : pageStep(shelfId, place, pageHistories.top(shelfId, place, "undo"), "undo");
    redoStep = place === undefined ? null : pageStep(shelfId, place, pageHistories.top(shelfId, place, "redo"), "redo");
  } else {
    undoStep = menuStep(histories.top(shelfId, SHELF_PLACE, "undo"));
    redoStep = menuStep(histories.top(shelfId, SHELF_PLACE, "redo"));
  }
  const state = place === undefined ? undefined : histories.state(shelfId, place);
  const busy = state?.busy === true;
  const out: UndoMenu = { undo: undoStep, redo: redoStep, busy, rows: [menuRow("undo", undoStep, busy), menuRow("redo", redoStep, busy)] };
  if (state?.notice !== undefined) out.notice = state.notice;
  if (state?.error !== undefined) out.error = state.error;
  return out;
}

/** Hears every change of any history (the shelf's and the pages'); answers how to stop. */
export function followHistories(onChange: () => void): () => void {
  const stops = [histories.subscribe(onChange), pageHistories.subscribe(onChange)];
  return () => {
    for (const stop of stops) stop();
  };
}

/** The undo menu, observable: its snapshot keeps its object until the menu really changes. */
export function observeUndoMenu(shelfId: string, where: Where): Observable<UndoMenu> {
  return observable(() => undoMenu(shelfId, where), followHistories);
}

/** Whether Undo and Redo can run now, and their labels (for a button's enabled state and tooltip). */
export function canUndoRedo(shelfId: string, where: Where): { canUndo: boolean; canRedo: boolean; undoLabel?: string; redoLabel?: string } {
  const m = undoMenu(shelfId, where);
  const out: ReturnType<typeof canUndoRedo> = { canUndo: !m.rows[0].disabled, canRedo: !m.rows[1].disabled };
  if (m.undo !== null) out.undoLabel = m.undo.label;
  if (m.redo !== null) out.redoLabel = m.redo.label;
  return out;
}

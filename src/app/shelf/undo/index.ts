// Undo and redo for screens: run a history, read and observe its menu, and the page's own
// history of editor and workspace steps.

export { canUndoRedo, menuRow, NOTHING_IN_SHELF, observeUndoMenu, pagePlace, redo, runUndo, setPlace, undo, undoMenu, UNDO_TOAST_KEY } from "./undo";
export type { MenuRow, MenuStep, UndoMenu, UndoOutcome, UndoToast } from "./undo";
export { configurePageEditors, MADE_IN_NOTE, MADE_IN_SOURCE, NOTHING_ON_PAGE, pageHistories, pushEditorEntry } from "./pageHistory";
export type { EditorEntry, EditorStepAnswer, PageEditors, PageEntry } from "./pageHistory";
export { UNDO_QUERIES } from "./queries";

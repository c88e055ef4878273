// Flags kept in the browser's history entries beside the router's own state: which overlays
// an entry stands for, so that Back closes them one by one and the stack can tell an overlay
// from a page.

export const HISTORY_FLAGS = Object.freeze({
  sidePanel: "tgSidePanel",
  versionPreview: "tgVersionPreview",
  lightbox: "tgLightbox",
  shelfTucked: "tgShelfTucked",
  shelfDrawer: "tgShelfDrawer",
  peekPushed: "tgPeekPushed",
  nameLibrary: "tgNameLibrary",
} as const);

export const LAYER_PREFIX = "tgLayer";

function record(state: unknown): Record<string, unknown> {
  return typeof state === "object" && state !== null ? (state as Record<string, unknown>) : {};
}

function has(state: unknown, name: string): boolean {
  const value = Object.prototype.hasOwnProperty.call(record(state), name) ? record(state)[name] : undefined;
  return value !== undefined && value !== null && value !== false;
}

/// The history index the router keeps in every entry it makes, or undefined.
export function historyIndex(state: unknown): number | undefined {
  const idx = record(state).idx;
  return typeof idx === "number" && Number.isSafeInteger(idx) && idx >= 0 ? idx : undefined;
}

/// How many overlay entries lie on top: 2 with both a version preview and the side panel,
/// 1 with one of them, else 0.
export function overlayDepth(state: unknown): number {
  return (has(state, HISTORY_FLAGS.versionPreview) ? 1 : 0) + (has(state, HISTORY_FLAGS.sidePanel) ? 1 : 0);
}

/// The state a new overlay layer's entry carries: the current flags, other layers' flags
/// dropped, and this layer's own.
export function layerState(state: unknown, layer: number): Record<string, unknown> {
  const next: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(record(state))) {
    if (key.startsWith(LAYER_PREFIX) || key === "idx" || key === "key" || key === "usr") continue;
    next[key] = value;
  }
  next[`${LAYER_PREFIX}${layer}`] = true;
  return next;
}

/// Whether the shelf drawer is open: in the history entry or in the router's state.
export function shelfDrawerOpen(historyState: unknown, routerState: unknown): boolean {
  return has(historyState, HISTORY_FLAGS.shelfDrawer) || has(routerState, HISTORY_FLAGS.shelfDrawer);
}

export interface HistoryMoves {
  go(delta: number): void;
  replace(path: string): void;
}

/// Going back out of the overlays to the page below them: that many steps and one more when the
/// history holds them, else the shelf home in place of this entry.
export function backOutOfOverlays(moves: HistoryMoves, state: unknown, index: number | undefined, shelfHome: string): void {
  const steps = overlayDepth(state) + 1;
  if (index !== undefined && index >= steps) moves.go(-steps);
  else moves.replace(shelfHome);
}

/// Opening a record from outside the workspace (a link with no history inside the page): the
/// shelf home replaces this entry and the record is pushed above it, so Back leads to the
/// shelf. A second request in the same task is ignored.
export function outsideOpener(schedule: (task: () => void) => void = queueMicrotask) {
  let busy = false;
  return (moves: { replace(path: string): void; push(path: string): void }, shelfHome: string, path: string): boolean => {
    if (busy) return false;
    busy = true;
    schedule(() => {
      busy = false;
    });
    moves.replace(shelfHome);
    moves.push(path);
    return true;
  };
}

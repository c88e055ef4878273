// Reading a person's marks: a shelf's bookmarks and pinned tabs in order, the small settings with
// their defaults, and a surface's remembered filter and sort. Marks queued on this device count
// at once, the newest of each key winning.
//
// Pure over the views given; callable from any thread.

import { DEFAULT_RECENT_COUNT, MAX_RECENT_COUNT, MIN_RECENT_COUNT, markKey, type Mark, type RankedMark, type SurfaceSort } from "../../../shared/src/marks/marks";
import type { MarksView } from "../../../shared/src/marks/personMarks";
import { currentMarks, type RankedFamily } from "./ranked";

export interface Settings {
  recentCount: number;
  weekStart?: 0 | 1;
  askBeforeTrash: boolean;
}

/** The marks of a shelf's view with the pending ones laid over. */
export function shelfMarks(view: MarksView, pending: readonly Mark[], shelfId: string): Map<string, Mark> {
  const held = new Map<string, Mark>();
  for (const m of view.marks) held.set(markKey(m), m);
  for (const m of view.settings) held.set(markKey(m), m);
  return currentMarks(
    held,
    pending.filter((m) => m.family === "setting" || m.shelfId === shelfId),
  );
}

/** A shelf's bookmarks (or pinned tabs) in order: rank, then shelf, kind and id. */
export function rankedOf(marks: ReadonlyMap<string, Mark>, family: RankedFamily): RankedMark[] {
  const out: RankedMark[] = [];
  for (const m of marks.values()) if (m.family === family && m.rank !== null) out.push(m);
  const cmp = (a: string, b: string): number => (a < b ? -1 : a > b ? 1 : 0);
  return out.sort((a, b) => (a.rank as number) - (b.rank as number) || cmp(a.shelfId, b.shelfId) || cmp(a.kind, b.kind) || cmp(a.id, b.id));
}

/** The settings with their defaults: recent count 1 to 20 (5), week start 0 or 1 (none), ask before trash unless stored as 0. */
export function settingsOf(marks: ReadonlyMap<string, Mark>): Settings {
  const value = (name: string): number | undefined => {
    const m = marks.get("setting:" + name);
    return m?.family === "setting" ? m.value : undefined;
  };
  const recent = value("recentCount");
  const out: Settings = {
    recentCount: recent === undefined || !Number.isFinite(recent) ? DEFAULT_RECENT_COUNT : Math.min(MAX_RECENT_COUNT, Math.max(MIN_RECENT_COUNT, Math.floor(recent))),
    askBeforeTrash: value("askBeforeTrash") !== 0,
  };
  const week = value("weekStart");
  if (week === 0 || week === 1) out.weekStart = week;
  return out;
}

/** A surface's remembered filter and sort; undefined when none is remembered. */
export function surfaceOf(marks: ReadonlyMap<string, Mark>, shelfId: string, surface: string): { filterId: string | null; sort: SurfaceSort | null; at: number } | undefined {
  const m = marks.get("surface:" + shelfId + ":" + surface);
  return m?.family === "surface" ? { filterId: m.filterId, sort: m.sort, at: m.at } : undefined;
}

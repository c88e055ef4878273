// The page's writes of a person's marks, each in the local commit's queue and then the marks
// writer's own serial writing: visits, settings (only when they differ), a surface's filter and
// sort (shown at once from a page-local copy), forgetting a shelf's marks, and the ranked writes
// of bookmarks and pinned tabs with their undo.
//
// Single-threaded: the page's event loop; every write is a task of the local commit's queue.

import { newId } from "../../../shared/src/ids";
import { isRankedFamily, markKey, type Mark, type MarkTargetKind, type RankedMark, type SettingName, type SurfaceSort } from "../../../shared/src/marks/marks";
import type { RankedOwner } from "../../../shared/src/marks/personMarks";
import { getAuthGeneration } from "../authScope";
import { configureHistoryRunner, type Direction, type RankedAnswer, type RankedInverse } from "../history";
import { withReplica } from "../localCommit";
import { markPersonOf, marksChanged, personMarksOf, settingsPerson, type PersonMarksPort } from "./people";
import { shelfMarks, settingsOf, surfaceOf } from "./readers";
import { writeRanked, type RankedFamily, type RankedIntent, type RankedSubject, type RankedWriteAnswer } from "./ranked";

/** Owners of the ranked marks each writer appended (read by the writer's reducer). */
export const rankedOwners = new Map<string, RankedOwner>();

let clock: () => number = () => Date.now();
let mint: () => string = newId;

/** For tests: the clock and ids marks are made with. */
export function configureMarkClock(next: { now?: () => number; newId?: () => string }): void {
  if (next.now !== undefined) clock = next.now;
  if (next.newId !== undefined) mint = next.newId;
}

/**
 * Writes one mark for its person, in the local commit's queue; answers whether it was queued. A
 * ranked mark without an operation id gets a new one. Failures of a visit, setting or surface
 * mark are logged and answered false.
 */
export function recordMarkLocal(mark: Mark, person: string): Promise<boolean> {
  const written: Mark = isRankedFamily(mark.family) && (mark as RankedMark).operationId === "" ? ({ ...mark, operationId: mint() } as RankedMark) : mark;
  return withReplica(async () => {
    const writer = personMarksOf(person);
    if (writer === undefined) return false;
    try {
      return (await writer.write({ queue: { append: [written] } })).length > 0;
    } catch (e) {
      if (isRankedFamily(written.family)) throw e;
      console.info("[marks] a mark could not be recorded", e);
      return false;
    }
  }).catch((e: unknown) => {
    if (isRankedFamily(written.family)) throw e;
    console.info("[marks] a mark could not be recorded", e);
    return false;
  });
}

/** A record was opened. */
export function recordVisit(shelfId: string, target: { kind: MarkTargetKind; id: string }): Promise<boolean> {
  return recordMarkLocal({ family: "open", shelfId, kind: target.kind, id: target.id, at: clock() }, markPersonOf(shelfId));
}

/** A setting, only when it differs from the value read (askBeforeTrash as 1 or 0). */
export function recordSetting(name: SettingName, value: number | boolean): Promise<boolean> {
  const person = settingsPerson();
  const writer = personMarksOf(person);
  const numeric = typeof value === "boolean" ? (value ? 1 : 0) : value;
  if (writer !== undefined) {
    const now = settingsOf(shelfMarks(writer.view(""), writer.pendingMarks(), ""));
    const read = name === "askBeforeTrash" ? (now.askBeforeTrash ? 1 : 0) : now[name];
    if (read === numeric) return Promise.resolve(false);
  }
  return recordMarkLocal({ family: "setting", name, at: clock(), value: numeric }, person);
}

/** Surfaces' new filters and sorts, shown before their marks are stored. */
const localSurfaces = new Map<string, { filterId: string | null; sort: SurfaceSort | null; at: number }>();

/** A surface's filter and sort as shown: the page-local copy until a stored mark as new or newer arrives. */
export function surfaceShown(shelfId: string, surface: string): { filterId: string | null; sort: SurfaceSort | null } | undefined {
  const key = "surface:" + shelfId + ":" + surface;
  const local = localSurfaces.get(key);
  const writer = personMarksOf(markPersonOf(shelfId));
  const stored = writer === undefined ? undefined : surfaceOf(shelfMarks(writer.view(shelfId), [], shelfId), shelfId, surface);
  if (local !== undefined && (stored === undefined || stored.at < local.at)) return { filterId: local.filterId, sort: local.sort };
  if (local !== undefined) localSurfaces.delete(key);
  return stored === undefined ? undefined : { filterId: stored.filterId, sort: stored.sort };
}

/** A surface's filter and sort, only when they differ from the remembered ones. */
export function rememberSurface(shelfId: string, surface: string, filterId: string | null, sort: SurfaceSort | null): Promise<boolean> {
  const shown = surfaceShown(shelfId, surface);
  if (shown !== undefined && shown.filterId === filterId && JSON.stringify(shown.sort) === JSON.stringify(sort)) return Promise.resolve(false);
  const at = clock();
  localSurfaces.set("surface:" + shelfId + ":" + surface, { filterId, sort, at });
  marksChanged();
  return recordMarkLocal({ family: "surface", shelfId, surface, at, filterId, sort }, markPersonOf(shelfId));
}

/** Forgets every mark of the shelf for the person its marks belong to; nothing when there is none. */
export function forgetShelfMarks(shelfId: string): Promise<void> {
  return withReplica(async () => {
    const writer = personMarksOf(markPersonOf(shelfId));
    if (writer === undefined) return;
    await writer.write({ forget: { shelfId } });
  });
}

function writerOrThrow(shelfId: string): PersonMarksPort {
  const writer = personMarksOf(markPersonOf(shelfId));
  if (writer === undefined) throw new Error("marks: the person's shelf is closed here");
  return writer;
}

/** A ranked write in the local commit's queue (bookmarks.set, tabs.setPinned and their undo). */
export function rankedWrite(
  operation: { operationId: string; command: string; scope: { accountId: string; shelfId: string } },
  family: RankedFamily,
  items: readonly { subject: RankedSubject; intent: RankedIntent }[],
): Promise<RankedWriteAnswer> {
  return withReplica(() => writeRanked({ writer: writerOrThrow(operation.scope.shelfId), owners: rankedOwners, operation, family, items, now: clock, newId: mint }));
}

/** Undo's port: a step's ranked inverses written back as one operation. */
async function writeBack(shelfId: string, ranked: readonly RankedInverse[], direction: Direction): Promise<RankedAnswer> {
  const family = ranked[0]?.family ?? "bookmark";
  const operation = { operationId: mint(), command: family === "tab" ? "tabs.setPinned" : "bookmarks.set", scope: { accountId: markPersonOf(shelfId), shelfId, generation: getAuthGeneration() }, direction };
  const answer = await rankedWrite(
    operation,
    family,
    ranked.map((r) => ({ subject: r.subject as RankedSubject, intent: { rank: r.rank, expectedOperationId: r.expectedOperationId } })),
  );
  if (answer.status === "rejected") return { status: "changed" };
  if (answer.status === "unchanged") return answer;
  return { status: "applied", inverse: answer.inverse, ids: answer.ids };
}

configureHistoryRunner({ writeRanked: writeBack });

/** The key of a subject's ranked mark on a shelf. */
export function rankedKey(family: RankedFamily, shelfId: string, subject: RankedSubject): string {
  return markKey({ family, shelfId, kind: subject.kind, id: subject.id, at: 0, rank: null, operationId: "-" });
}

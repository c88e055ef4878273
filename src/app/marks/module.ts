// The facade's marks: `bookmarks.set` and `tabs.setPinned` through the ranked commit (each write
// one undo step on the place it was made in), and the queries `bookmarks.list`,
// `bookmarks.state` and `open.tabs`, followed as the person's marks change.
//
// Single-threaded: the page's event loop.

import { isMarkTargetKind, markKeyOf, type MarkTargetKind } from "../../../shared/src/marks/marks";
import { histories } from "../../lib/history";
import { followMarks, markPersonOf, personMarksOf, rankedOf, rankedWrite, shelfMarks, type RankedFamily, type RankedSubject } from "../../lib/marks";
import { shelfCaches } from "../../lib/shelfCache";
import type { CommandAnswer, ObservedQuery, QueryAnswer, Scope, SurfaceModule, TaskContext } from "../shelf/types";

/** The subjects of a ranked command, each once; undefined for bad arguments. */
export function rankedSubjects(raw: unknown): RankedSubject[] | undefined {
  if (!Array.isArray(raw) || raw.length === 0) return undefined;
  const out = new Map<string, RankedSubject>();
  for (const s of raw as unknown[]) {
    if (s === null || typeof s !== "object") return undefined;
    const kind = (s as { kind?: unknown }).kind;
    const id = (s as { id?: unknown }).id;
    if (!isMarkTargetKind(kind) || typeof id !== "string" || id.trim() === "") return undefined;
    out.set(kind + ":" + id, { kind: kind as MarkTargetKind, id });
  }
  return [...out.values()];
}

function available(shelfId: string, s: RankedSubject): boolean {
  const row = shelfCaches.row(s.kind, s.id, shelfId);
  return row !== null && row !== undefined && row.deleted !== true;
}

/** Sets or clears the ranked marks of the subjects; the write's inverse becomes an undo step. */
export async function commitRanked(ctx: TaskContext, family: RankedFamily, subjects: readonly RankedSubject[], on: boolean): Promise<CommandAnswer> {
  ctx.assertActive();
  const shelfId = ctx.scope.shelfId;
  if (personMarksOf(markPersonOf(shelfId)) === undefined || !subjects.every((s) => available(shelfId, s))) return { status: "rejected", reason: "unavailable" };
  const operation = { operationId: ctx.operationId, command: ctx.command, scope: ctx.scope };
  const answer = await rankedWrite(operation, family, subjects.map((subject) => ({ subject, intent: { on } })));
  ctx.assertActive();
  if (answer.status === "rejected") return { status: "rejected", reason: answer.reason };
  if (answer.status === "unchanged") return { status: "no-op", reason: "unchanged" };
  ctx.accepted({ effects: answer.effects });
  const records = subjects.map((s) => s.kind + ":" + s.id);
  histories.push(shelfId, { step: { label: answer.label, ids: answer.ids, commands: [], records, ranked: answer.inverse } }, ctx.place ?? histories.placeOf(shelfId));
  return { status: "locally-accepted", mutationIds: [], effects: answer.effects };
}

const rankedCommand =
  (family: RankedFamily, flag: "bookmarked" | "pinned") =>
  async (ctx: TaskContext, args: unknown): Promise<CommandAnswer> => {
    const a = args !== null && typeof args === "object" ? (args as Record<string, unknown>) : {};
    const subjects = rankedSubjects(a.subjects);
    if (subjects === undefined || typeof a[flag] !== "boolean") return { status: "rejected", reason: "bad_args" };
    return commitRanked(ctx, family, subjects, a[flag] as boolean);
  };

function marksOfScope(scope: Scope): ReturnType<typeof shelfMarks> | undefined {
  const writer = personMarksOf(markPersonOf(scope.shelfId));
  return writer === undefined ? undefined : shelfMarks(writer.view(scope.shelfId), writer.pendingMarks(), scope.shelfId);
}

const follow = (_a: unknown, _p: unknown, _s: Scope, onChange: () => void): (() => void) => followMarks(onChange);

function listOf(family: RankedFamily, field: string) {
  return (_args: unknown, _ports: unknown, scope: Scope): QueryAnswer => {
    const marks = marksOfScope(scope);
    if (marks === undefined) return { status: "unavailable", reason: "loading" };
    return { status: "available", [field]: rankedOf(marks, family).map((m) => ({ kind: m.kind, id: m.id, rank: m.rank })) };
  };
}

function stateOf(args: unknown, _ports: unknown, scope: Scope): QueryAnswer {
  const subjects = rankedSubjects(args !== null && typeof args === "object" ? (args as { subjects?: unknown }).subjects : undefined);
  if (subjects === undefined) return { status: "unavailable", reason: "bad_args" };
  const marks = marksOfScope(scope);
  if (marks === undefined) return { status: "unavailable", reason: "loading" };
  const has = (family: RankedFamily, s: RankedSubject): boolean => {
    const m = marks.get(markKeyOf(family, scope.shelfId, s.kind, s.id));
    return m !== undefined && (m.family === "bookmark" || m.family === "tab") && m.rank !== null;
  };
  return { status: "available", subjects: subjects.map((s) => ({ kind: s.kind, id: s.id, bookmarked: has("bookmark", s), pinned: has("tab", s) })) };
}

const queries: Readonly<Record<string, ObservedQuery>> = Object.freeze({
  "bookmarks.list": { query: listOf("bookmark", "bookmarks"), subscribe: follow },
  "open.tabs": { query: listOf("tab", "tabs"), subscribe: follow },
  "bookmarks.state": { query: stateOf, subscribe: follow },
});

export const MARKS_MODULE: SurfaceModule = Object.freeze({
  commands: Object.freeze({ "bookmarks.set": rankedCommand("bookmark", "bookmarked"), "tabs.setPinned": rankedCommand("tab", "pinned") }),
  notices: Object.freeze({ "bookmarks.set": "Change bookmarks", "tabs.setPinned": "Change pinned tabs" }),
  queries,
});

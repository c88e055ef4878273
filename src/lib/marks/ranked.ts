// Bookmarks and pinned tabs: a ranked write sets or clears the mark of each subject (a new one
// ranked after the person's highest, on every shelf), or puts back a former rank only while the
// mark is still the one an operation wrote. One rejected subject voids the whole write; a write
// that loses marks on the way fails; each write answers the step that takes it back.
//
// Single-threaded: runs inside the local commit's queue, over the marks writer's serial writing.

import { isRankedFamily, markKey, markKeyOf, type Mark, type MarkTargetKind, type RankedMark } from "../../../shared/src/marks/marks";
import type { RankedOwner, RankedRefusal } from "../../../shared/src/marks/personMarks";
import type { Effect } from "../localCommit/types";
import type { RankedInverse } from "../history/types";

/** The gap between two ranks a new mark leaves. */
export const RANK_STEP = 1024;

export type RankedFamily = "bookmark" | "tab";

/** Set or clear; or put back a former rank while the mark is still the one that operation wrote. */
export type RankedIntent = { on: boolean } | { rank: number | null; expectedOperationId: string | null };

export interface RankedSubject {
  kind: MarkTargetKind;
  id: string;
}

/** What a ranked write needs of the person's marks writer. */
export interface MarksWriter {
  idle: () => Promise<void>;
  heldMarks: () => ReadonlyMap<string, Mark>;
  pendingMarks: () => readonly Mark[];
  rankedRefusals: () => RankedRefusal[];
  write: (request: { queue: { append: readonly Mark[] } }) => Promise<Mark[]>;
}

export const SAVE_FAILED: Readonly<Record<RankedFamily, string>> = Object.freeze({ bookmark: "The bookmark group could not be saved.", tab: "The pinned tab group could not be saved." });

const LABELS: Readonly<Record<RankedFamily, { on: string; off: string; onMany: string; offMany: string }>> = Object.freeze({
  bookmark: { on: "Bookmark item", off: "Remove bookmark", onMany: "Bookmark items", offMany: "Remove bookmarks" },
  tab: { on: "Pin tab", off: "Unpin tab", onMany: "Pin tabs", offMany: "Unpin tabs" },
});

export type IntentAnswer = { status: "rejected"; reason: "changed" } | { status: "unchanged" } | { status: "ready"; mark: RankedMark; label: string; inverse: RankedInverse };

/** The marks as they stand: held ones with pending ones laid over, the newest per key winning. */
export function currentMarks(held: ReadonlyMap<string, Mark>, pending: readonly Mark[]): Map<string, Mark> {
  const out = new Map(held);
  for (const m of pending) {
    const key = markKey(m);
    const now = out.get(key);
    if (now === undefined || m.at >= now.at) out.set(key, m);
  }
  return out;
}

/** The highest rank of the family among all the person's marks (every shelf); undefined when none. */
export function highestRank(current: ReadonlyMap<string, Mark>, family: RankedFamily): number | undefined {
  let top: number | undefined;
  for (const m of current.values()) if (m.family === family && m.rank !== null && (top === undefined || m.rank > top)) top = m.rank;
  return top;
}

/** One subject's intent against the marks as they stand. */
export function rankedIntent(
  current: ReadonlyMap<string, Mark>,
  refusals: readonly RankedRefusal[],
  family: RankedFamily,
  shelfId: string,
  subject: RankedSubject,
  intent: RankedIntent,
  made: { operationId: string; at: number; nextRank: () => number },
): IntentAnswer {
  const now = current.get(markKeyOf(family, shelfId, subject.kind, subject.id));
  const held = now !== undefined && isRankedFamily(now.family) ? (now as RankedMark) : undefined;
  const formerRank = held?.rank ?? null;
  let rank: number | null;
  if ("expectedOperationId" in intent) {
    if ((held?.operationId ?? null) !== intent.expectedOperationId) return { status: "rejected", reason: "changed" };
    if (intent.expectedOperationId !== null && refusals.some((r) => r.mark.operationId === intent.expectedOperationId)) return { status: "rejected", reason: "changed" };
    rank = intent.rank;
  } else {
    if ((formerRank !== null) === intent.on) return { status: "unchanged" };
    rank = intent.on ? made.nextRank() : null;
  }
  const mark: RankedMark = { family, shelfId, kind: subject.kind, id: subject.id, operationId: made.operationId, at: made.at, rank };
  if ("expectedOperationId" in intent) mark.expectedOperationId = intent.expectedOperationId;
  const labels = LABELS[family];
  return { status: "ready", mark, label: rank === null ? labels.off : labels.on, inverse: { family, subject: { kind: subject.kind, id: subject.id }, rank: formerRank, expectedOperationId: made.operationId, formerOperationId: held?.operationId ?? null } };
}

export interface RankedWriteInput {
  writer: MarksWriter;
  /** Filled with each appended mark's owner, for the sync notices. */
  owners: Map<string, RankedOwner>;
  operation: { operationId: string; command: string; scope: { accountId: string; shelfId: string } };
  family: RankedFamily;
  items: readonly { subject: RankedSubject; intent: RankedIntent }[];
  now: () => number;
  newId: () => string;
}

export type RankedWriteAnswer = { status: "rejected"; reason: "changed" } | { status: "unchanged" } | { status: "applied"; effects: Effect[]; marks: RankedMark[]; label: string; ids: string[]; inverse: RankedInverse[] };

/** The ranked write: every subject's intent worked out, then the ready marks appended in one run. */
export async function writeRanked(input: RankedWriteInput): Promise<RankedWriteAnswer> {
  const { writer, family, operation } = input;
  const shelfId = operation.scope.shelfId;
  await writer.idle();
  const current = currentMarks(writer.heldMarks(), writer.pendingMarks());
  const refusals = writer.rankedRefusals();
  let top = highestRank(current, family);
  const nextRank = (): number => (top = top === undefined ? RANK_STEP : top + RANK_STEP);
  const ready: Extract<IntentAnswer, { status: "ready" }>[] = [];
  const at = input.now();
  for (const item of input.items) {
    const answer = rankedIntent(current, refusals, family, shelfId, item.subject, item.intent, { operationId: input.newId(), at, nextRank });
    if (answer.status === "rejected") return answer;
    if (answer.status === "ready") ready.push(answer);
  }
  if (ready.length === 0) return { status: "unchanged" };
  const effects: Effect[] = ready.map((r, ordinal) => ({
    category: "personal-mark",
    acceptanceId: r.mark.operationId,
    ordinal,
    subject: { kind: "personal-mark", id: markKey(r.mark) },
    accountId: operation.scope.accountId,
    shelfId,
    paths: [["rank"]],
    family,
    history: "workspace",
  }));
  ready.forEach((r, i) => input.owners.set(r.mark.operationId, { operation, effects: effects[i] }));
  const applied = await writer.write({ queue: { append: ready.map((r) => r.mark) } });
  if (applied.length < ready.length) throw new Error(SAVE_FAILED[family]);
  const labels = LABELS[family];
  const first = ready[0] as (typeof ready)[number];
  const label = ready.length === 1 ? first.label : first.mark.rank === null ? labels.offMany : labels.onMany;
  return { status: "applied", effects, marks: ready.map((r) => r.mark), label, ids: ready.map((r) => r.mark.operationId), inverse: ready.map((r) => r.inverse) };
}

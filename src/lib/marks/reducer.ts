// The marks writer's reducer: given what is pending, refused and held, it decides which new
// marks to queue (with their times raised past what the key already has) and which refusals to
// keep. Ranked marks (bookmarks, pinned tabs) are never queued twice for one operation.
//
// Pure; callable from any thread.

import { isRankedFamily, markKey, type Mark, type RankedMark } from "../../../shared/src/marks/marks";
import { putOwn } from "../../../shared/src/engine/own";
import type { MarksReducer, MarksRequest, MarksState, RankedOwner } from "../../../shared/src/marks/personMarks";

function shelfOf(mark: Mark): string | undefined {
  return mark.family === "setting" ? undefined : mark.shelfId;
}

/**
 * The reducer (`planMarksWrite`): forget, then append each mark, then dismiss refusals, then keep
 * only the ownership of operations still pending or refused. `owners` gives the owner of a ranked
 * mark this write appends (the facade operation that made it).
 */
export function planMarksWrite(state: MarksState, held: ReadonlyMap<string, Mark>, request: MarksRequest, owners: ReadonlyMap<string, RankedOwner> = new Map()): { state: MarksState; accepted: Mark[] } {
  let pending = state.pending.slice();
  let refusals = state.rankedRefusals.slice();
  const heldNow = new Map(held);
  const forget = request.forget;
  if (forget !== undefined) {
    const keys = new Set(forget.keys ?? []);
    const gone = (mark: Mark): boolean => keys.has(markKey(mark)) || (forget.shelfId !== undefined && shelfOf(mark) === forget.shelfId);
    for (const [key, mark] of heldNow) if (gone(mark)) heldNow.delete(key);
    pending = pending.filter((m) => !gone(m));
    refusals = refusals.filter((r) => !gone(r.mark));
  }
  const accepted: Mark[] = [];
  for (const raw of request.queue?.append ?? []) {
    const key = markKey(raw);
    if (isRankedFamily(raw.family)) {
      const op = (raw as RankedMark).operationId;
      const known = (m: Mark | undefined): boolean => m !== undefined && isRankedFamily(m.family) && (m as RankedMark).operationId === op;
      if ([...heldNow.values()].some(known) || pending.some(known)) continue;
    }
    let latest = heldNow.get(key)?.at ?? -Infinity;
    for (const m of pending) if (markKey(m) === key && m.at > latest) latest = m.at;
    const mark: Mark = raw.at > latest ? raw : ({ ...raw, at: latest + 1 } as Mark);
    if (isRankedFamily(mark.family)) pending.push(mark);
    else pending = [...pending.filter((m) => markKey(m) !== key), mark];
    accepted.push(mark);
  }
  const dismiss = new Set(request.queue?.dismissRankedRefusals ?? []);
  refusals = refusals.filter((r) => !dismiss.has(r.mark.operationId));
  const live = new Set<string>();
  for (const m of pending) if (isRankedFamily(m.family)) live.add((m as RankedMark).operationId);
  for (const r of refusals) live.add(r.mark.operationId);
  const ownership: Record<string, RankedOwner> = {};
  for (const id of Object.keys(state.rankedOwnership)) if (live.has(id)) putOwn(ownership, id, state.rankedOwnership[id] as RankedOwner);
  for (const [id, owner] of owners) if (live.has(id)) putOwn(ownership, id, owner);
  return { state: { pending, rankedRefusals: refusals, rankedOwnership: ownership }, accepted };
}

/** The reducer a person's marks writer is made with; `owners` is filled by each ranked write. */
export function marksReducer(owners: Map<string, RankedOwner>): MarksReducer {
  return (state, held, request) => planMarksWrite(state, held, request, owners);
}

// The app the engine runs for a person's own shelf: the marks kinds, the three mutators that
// set and forget marks, and who may run them. The same code judges a change at the press and
// at the door, so a device shows what the service will land.
//
// Pure; callable from any thread.

import { Refusal, RequestError, ROW_ID_MAX_BYTES, type Kind, type Mutation, type Row } from "../engine/model";
import { hasOwnKey, isPlainMap, ownOf, putOwn } from "../engine/own";
import type { Actor, App, Mutator } from "../engine/run";
import type { Tx } from "../engine/tx";
import { isRecordId } from "../ids";
import {
  isRankedFamily,
  MARK_KIND,
  MARK_REFUSALS,
  MARKS_CLOCK_SKEW_MS,
  markId,
  markKey,
  markKeysNaming,
  markOfRow,
  markRowOf,
  parseMark,
  parseTarget,
  SETTING_KIND,
  SHELF_INDEX,
  type Mark,
  type MarkTarget,
  type RankedMark,
} from "../marks/marks";
import { utf8Bytes } from "../utf8";

export const MARK_SET = "mark.set";
export const MARK_FORGET = "mark.forget";
export const MARK_FORGET_SHELF = "mark.forgetShelf";
/** How many marks one forgetting of a shelf removes; the purge repeats it until none are left. */
export const FORGET_SHELF_PAGE = 100;
/** The role of the service's purge, the only one that forgets marks. */
export const MARKS_PURGE_ROLE = "purge";

/** What the host tells the marks app about the world outside the person's shelf. */
export interface MarksFacts {
  /** Whether the shelf is the person's and the target still exists; absent: everything stands. */
  stands?: (query: { shelfId: string; target: MarkTarget }) => boolean | Promise<boolean>;
  /** True at the door, where the service's clock is the time. */
  serviceClock?: boolean;
}

export const MARKS_KINDS: Readonly<Record<string, Kind>> = Object.freeze({
  [MARK_KIND]: {
    indexes: {
      [SHELF_INDEX]: (values) => (typeof values["shelfId"] === "string" && typeof values["family"] === "string" ? values["shelfId"] : null),
    },
  },
  [SETTING_KIND]: { small: true },
});

function factsOf(tx: Tx): MarksFacts {
  return isPlainMap(tx.facts) ? (tx.facts as MarksFacts) : {};
}

/** The target whose existence a mark depends on; none for marks that always stand. */
function standingTarget(mark: Mark): MarkTarget | undefined {
  if (mark.family === "setting") return undefined;
  if (mark.family === "surface") return isRecordId(mark.surface) ? { kind: "folder", id: mark.surface } : undefined;
  return isRecordId(mark.id) ? { kind: mark.kind, id: mark.id } : undefined;
}

function rawAt(args: unknown): unknown {
  const mark = isPlainMap(args) && hasOwnKey(args, "mark") ? args["mark"] : undefined;
  return isPlainMap(mark) && hasOwnKey(mark, "at") ? mark["at"] : undefined;
}

function keyFits(mark: Mark): boolean {
  return utf8Bytes(markKey(mark)) <= ROW_ID_MAX_BYTES;
}

/** Creates the row, or sets only the fields whose values differ. */
function writeMark(tx: Tx, mark: Mark, held: Row | undefined): void {
  const row = markRowOf(mark);
  if (held === undefined) {
    tx.create(row.kind, row.id, row.values);
    return;
  }
  const changed: Record<string, unknown> = {};
  let any = false;
  for (const name of Object.keys(row.values)) {
    const now = row.values[name];
    const was = hasOwnKey(held.values, name) ? held.values[name] : undefined;
    if (now === was || JSON.stringify(now) === JSON.stringify(was)) continue;
    putOwn(changed, name, now);
    any = true;
  }
  for (const name of Object.keys(held.values)) {
    if (!hasOwnKey(row.values, name)) {
      putOwn(changed, name, undefined);
      any = true;
    }
  }
  if (any) tx.set(row.kind, row.id, changed as Row["values"]);
}

/**
 * Sets one mark. Every side judges the mark's time against its own transaction time: a time
 * more than the allowed skew ahead is clamped to it and written past what the key holds, so a
 * mark from a device whose clock runs fast neither beats every later write of its key forever
 * nor loses to the mark it meant to replace.
 */
const markSet: Mutator = async (tx, args) => {
  const time = tx.when.at;
  const mark = parseMark(isPlainMap(args) ? args["mark"] : undefined, time);
  if (mark === null || !keyFits(mark)) throw new Refusal(MARK_REFUSALS.invalid);
  const at = rawAt(args);
  const clamped = typeof at === "number" && at > time + MARKS_CLOCK_SKEW_MS;
  const target = standingTarget(mark);
  const stands = factsOf(tx).stands;
  if (target !== undefined && stands !== undefined && !(await stands({ shelfId: (mark as { shelfId: string }).shelfId, target }))) {
    throw new Refusal(MARK_REFUSALS.gone);
  }
  const row = markRowOf(mark);
  const heldRow = tx.get(row.kind, row.id);
  const held = markOfRow(heldRow);
  if (!isRankedFamily(mark.family)) {
    if (clamped) mark.at = Math.max(mark.at, held === null ? 0 : held.at + 1);
    else if (held !== null && held.at >= mark.at) return;
    writeMark(tx, mark, heldRow);
    return;
  }
  const ranked = mark as RankedMark;
  if (clamped) ranked.at = Math.floor(time);
  if (ranked.expectedOperationId !== undefined) {
    const holds = held !== null && isRankedFamily(held.family) ? (held as RankedMark).operationId : null;
    if (holds !== ranked.expectedOperationId) throw new Refusal(MARK_REFUSALS.changed);
  } else if (!clamped && held !== null && held.at >= ranked.at) {
    throw new Refusal(MARK_REFUSALS.superseded);
  }
  if (held !== null) ranked.at = Math.max(ranked.at, held.at + 1);
  writeMark(tx, ranked, heldRow);
};

function shelfIdOf(args: unknown): string | null {
  return isPlainMap(args) ? markId(args["shelfId"]) : null;
}

function targetsOf(args: unknown): MarkTarget[] | null {
  const list = isPlainMap(args) ? args["targets"] : undefined;
  if (!Array.isArray(list) || list.length === 0) return null;
  const out: MarkTarget[] = [];
  for (const item of list) {
    const target = parseTarget(item);
    if (target === null) return null;
    out.push(target);
  }
  return out;
}

/** Removes every mark naming each target. */
const markForget: Mutator = (tx, args) => {
  const shelfId = shelfIdOf(args);
  const targets = targetsOf(args);
  if (shelfId === null || targets === null) throw new Refusal(MARK_REFUSALS.invalid);
  for (const target of targets) {
    for (const key of markKeysNaming(shelfId, target)) if (tx.get(MARK_KIND, key) !== undefined) tx.remove(MARK_KIND, key);
  }
};

/** Removes up to a page of the shelf's marks, in id order, so the purge's steps stay small. */
const markForgetShelf: Mutator = (tx, args) => {
  const shelfId = shelfIdOf(args);
  if (shelfId === null) throw new Refusal(MARK_REFUSALS.invalid);
  const ids = tx
    .find(MARK_KIND, SHELF_INDEX, shelfId)
    .map((row) => row.id)
    .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  for (const id of ids.slice(0, FORGET_SHELF_PAGE)) tx.remove(MARK_KIND, id);
};

export const MARKS_MUTATORS: Readonly<Record<string, Mutator>> = Object.freeze({
  [MARK_SET]: markSet,
  [MARK_FORGET]: markForget,
  [MARK_FORGET_SHELF]: markForgetShelf,
});

/** Who may run which marks change: the person sets marks; only the purge forgets them. */
export function marksCheck(mutation: Mutation, actor: Actor): string | null {
  const name = mutation.name;
  const args = mutation.args;
  if (name === MARK_SET) {
    if (actor.role !== "owner") return MARK_REFUSALS.notYours;
    const mark = parseMark(isPlainMap(args) ? args["mark"] : undefined, Number.MAX_SAFE_INTEGER);
    return mark === null || !keyFits(mark) ? MARK_REFUSALS.invalid : null;
  }
  if (name === MARK_FORGET || name === MARK_FORGET_SHELF) {
    if (actor.role !== MARKS_PURGE_ROLE) return MARK_REFUSALS.purgeOnly;
    if (shelfIdOf(args) === null) return MARK_REFUSALS.invalid;
    if (name === MARK_FORGET && targetsOf(args) === null) return MARK_REFUSALS.invalid;
    return null;
  }
  throw new RequestError(400, "mutation", { name });
}

/** The marks mutator of that name, by own member only. */
export function marksMutatorOf(name: string): Mutator | undefined {
  return ownOf(MARKS_MUTATORS, name);
}

export const marksApp: App = Object.freeze({
  kinds: MARKS_KINDS,
  mutators: MARKS_MUTATORS,
  check: marksCheck,
});

// The device's queue as the page reads it: pending-change records made from the engine's
// pending list, the application refusals made from its kept refusals, and each record's ranks
// in the pending list (the tree's sort and the library views read them).
//
// Pure; callable from any thread.

import type { Pend } from "../../../shared/src/engine/disk/contract";
import { isPlainMap } from "../../../shared/src/engine/own";
import { TEXT_MUTATION } from "../../../shared/src/engine/text";
import type { ApplicationRefusal, FolderCreation, PendingRecord, RefusedFile } from "./types";

const STAMPS = ["sessionStart", "sealed", "group", "cause"] as const;

/// The pending-change record of one change on the device: its local notes first, then what
/// it is and how far it has gone.
export function pendingRecordOf(p: Pend): PendingRecord {
  const out: Record<string, unknown> = Object.create(null) as Record<string, unknown>;
  if (p.local !== undefined) for (const key of Object.keys(p.local)) out[key] = p.local[key];
  out["id"] = p.mid;
  out["order"] = p.k;
  // A save of a note's body is the page's "note.edit" of that note: the engine keeps the note's
  // id on the text, not in the arguments.
  const bodySave = p.text !== undefined && p.text.kind === "note" && p.text.field === "body";
  out["name"] = bodySave ? "note.edit" : p.name;
  out["args"] = bodySave ? Object.freeze({ ...p.args, id: p.text?.id }) : p.args;
  out["at"] = p.at;
  const stamps = p.stamps ?? {};
  for (const key of STAMPS) if (Object.prototype.hasOwnProperty.call(stamps, key) && stamps[key] !== undefined) out[key] = stamps[key];
  if (p.state !== "unsent") out["submitted"] = true;
  if (typeof p.seq === "number") out["committedSeq"] = p.seq;
  // A change waiting for rows, or one the person's standing no longer covers (the engine keeps
  // its reason until it lands or leaves), is held until it can go.
  if (p.state !== "done" && ((p.held !== undefined && p.held.length > 0) || (p.reason !== undefined && p.state === "unsent"))) out["held"] = true;
  return Object.freeze({ ...out }) as PendingRecord;
}

/** The record made of each queued change object: the engine replaces a change's object when it changes. */
const recordOfPend = new WeakMap<Pend, PendingRecord>();
/// The pending list of the engine's queue, in change order; changes already landed are left out.
export function pendingRecordsOf(pending: readonly Pend[]): PendingRecord[] {
  return pending
    .filter((p) => p.state !== "done")
    .map((p) => {
      let record = recordOfPend.get(p);
      if (record === undefined) recordOfPend.set(p, (record = pendingRecordOf(p)));
      return record;
    })
    .sort((a, b) => a.order - b.order);
}

/** Whether JSON leaves the value out of a map (and writes null for it in a list). */
function unwritten(value: unknown): boolean {
  return value === undefined || typeof value === "function" || typeof value === "symbol";
}

/// Whether two records write the same JSON, their maps' key order aside, without writing it: a
/// note's whole words among a change's local notes are compared as they stand instead of being
/// escaped into a JSON text at every refresh of a long note's save.
export function sameJsonValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) {
    // Numbers JSON writes as null (NaN, infinities) and anything outside plain data: as written.
    return (typeof a !== "string" || typeof b !== "string") && JSON.stringify(a) === JSON.stringify(b);
  }
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) {
      const x: unknown = a[i];
      const y: unknown = b[i];
      if (!sameJsonValue(unwritten(x) ? null : x, unwritten(y) ? null : y)) return false;
    }
    return true;
  }
  const plain = (v: object): boolean => {
    const proto: unknown = Object.getPrototypeOf(v);
    return (proto === Object.prototype || proto === null) && typeof (v as { toJSON?: unknown }).toJSON !== "function";
  };
  if (!plain(a) || !plain(b)) return JSON.stringify(a) === JSON.stringify(b);
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  let count = 0;
  for (const key of Object.keys(x)) {
    if (unwritten(x[key])) continue;
    count++;
    if (!Object.prototype.hasOwnProperty.call(y, key) || !sameJsonValue(x[key], y[key])) return false;
  }
  for (const key of Object.keys(y)) if (!unwritten(y[key])) count--;
  return count === 0;
}

const FILE_ADD = "file.create";
const FILE_BYTES = "file.setBytes";

/// A refused folder creation's request, to be asked for again from its notice.
function folderCreationOf(p: Pend): FolderCreation | undefined {
  if (p.name !== "folder.create") return undefined;
  const { id, parentId, name } = p.args;
  if (typeof id !== "string" || typeof name !== "string") return undefined;
  return Object.freeze({ id, parentId: typeof parentId === "string" ? parentId : null, name });
}

/// The refusals the sync notices show: those carrying what the person did, and file creations
/// and bytes changes refused without one (the shelf's own, shown as an added file).
export function applicationRefusalsOf(refused: readonly Pend[]): ApplicationRefusal[] {
  const out: ApplicationRefusal[] = [];
  for (const p of refused) {
    const application = p.local?.["application"];
    const hasApplication = isPlainMap(application) && isPlainMap(application["operation"]);
    const isFile = p.name === FILE_ADD || p.name === FILE_BYTES;
    if (!hasApplication && !isFile) continue;
    const fileId = typeof p.args["id"] === "string" ? p.args["id"] : undefined;
    let refusedFile: RefusedFile | undefined;
    if (isFile && fileId !== undefined) {
      const folderId = typeof p.args["folderId"] === "string" ? p.args["folderId"] : null;
      refusedFile = p.name === FILE_ADD ? { id: fileId, change: "add", folderId } : { id: fileId, change: "bytes" };
    }
    const operation = hasApplication
      ? (application["operation"] as Record<string, unknown>)
      : Object.freeze({ operationId: p.mid, command: "files.add", scope: Object.freeze({}) });
    const effects = hasApplication && Array.isArray(application["effects"]) ? (application["effects"] as unknown[]) : [];
    const title = typeof p.args["title"] === "string" ? p.args["title"] : typeof p.args["name"] === "string" ? p.args["name"] : undefined;
    const folderCreation = hasApplication ? folderCreationOf(p) : undefined;
    out.push(
      Object.freeze({
        operation,
        mutationId: p.mid,
        reason: p.reason ?? "refused",
        effects,
        at: p.at,
        ...(refusedFile === undefined ? {} : { refusedFile: Object.freeze(refusedFile) }),
        ...(title === undefined ? {} : { title }),
        ...(folderCreation === undefined ? {} : { folderCreation }),
        ...(hasApplication ? {} : { ownScope: true as const }),
      }),
    );
  }
  return out;
}

/// A record's places in the pending list; undefined where no change names it that way.
export interface PendingRank {
  readonly created?: number;
  readonly modified?: number;
  readonly serial?: number;
}

const MODIFYING = new Set([
  "note.create",
  "note.edit",
  TEXT_MUTATION,
  "note.restoreVersion",
  "note.rename",
  "note.move",
  "note.setProperties",
]);

function namedId(record: PendingRecord): string | undefined {
  const args = record.args;
  if (typeof args["id"] === "string") return args["id"];
  if (typeof args["noteId"] === "string") return args["noteId"];
  return undefined;
}

function effectIds(record: PendingRecord): string[] {
  const application = record["application"];
  if (!isPlainMap(application) || !Array.isArray(application["effects"])) return [];
  const ids: string[] = [];
  for (const effect of application["effects"] as unknown[]) if (isPlainMap(effect) && typeof effect["id"] === "string") ids.push(effect["id"]);
  return ids;
}

/// Every record's ranks: places count from 0 in list order, with held changes that have not
/// landed placed after all the others (they land last).
export function pendingRanks(pending: readonly PendingRecord[]): Map<string, PendingRank> {
  const ordered = [...pending.filter((p) => p.held !== true || p.committedSeq !== undefined), ...pending.filter((p) => p.held === true && p.committedSeq === undefined)];
  const ranks = new Map<string, { created?: number; modified?: number; serial?: number }>();
  const rankOf = (id: string) => {
    let rank = ranks.get(id);
    if (rank === undefined) ranks.set(id, (rank = {}));
    return rank;
  };
  ordered.forEach((record, place) => {
    const id = namedId(record);
    const name = record.name;
    if (id !== undefined) {
      const rank = rankOf(id);
      if (name.endsWith(".create") && rank.created === undefined) rank.created = place;
      if (MODIFYING.has(name) || name.startsWith("file.")) rank.modified = place;
      if (name.startsWith("note.") || name === TEXT_MUTATION) rank.serial ??= place;
    }
    if (name === "folder.update") for (const named of effectIds(record)) rankOf(named).serial ??= place;
  });
  return ranks;
}

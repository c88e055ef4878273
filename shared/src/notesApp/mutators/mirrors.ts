// Relation mirrors: a change to a relation column whose pair lives on the other side is
// mirrored onto the related notes, in the same transaction as the change, so that both sides
// of a two-way relation always land together or not at all.
//
// Single-threaded; used by the thread that runs the request.

import type { Mutation } from "../../engine/model";
import { isPlainMap, putOwn } from "../../engine/own";
import type { MutatorContext } from "../../engine/run";
import type { Tx } from "../../engine/tx";
import type { LibraryDefinition } from "../../libraryDefinition";
import { applyMirrorEdge, pairedMirror, readRelationLinks, relationLinksForIds, relationSide, type RelationSide } from "../../library/relations";
import { propertiesGrewTooLarge } from "../../propertySize";
import { recordOf, type NotesRecord } from "../../records";
import { notesCheck } from "../check";
import { NOTES_KINDS } from "../kinds";
import { isReversal } from "../placed";
import { sweepPurged } from "../rowParts";
import { definitionOfText, purgedKeysOf } from "./common";
import { rowName, type Write } from "./land";

export interface Mirrored {
  writes: Write[];
  refused: Record<string, string[]>;
}

/** One near note's change of one relation column, to be mirrored on the far notes. */
export interface MirrorEdge {
  near: string;
  side: RelationSide;
  mirror: RelationSide;
  add: string[];
  remove: string[];
}

interface Problem {
  reason: string;
  nears: Set<string>;
}

function text(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

function propertyOf(record: Readonly<NotesRecord> | undefined, key: string): unknown {
  const properties = record?.["properties"];
  return isPlainMap(properties) && Object.prototype.hasOwnProperty.call(properties, key) ? properties[key] : undefined;
}

/** Library definitions read once per landing: from a folder write of this mutation, else the tip. */
class Definitions {
  private readonly known = new Map<string, LibraryDefinition | undefined>();
  constructor(
    private readonly tx: Tx,
    private readonly writes: readonly Write[],
  ) {}

  get(libraryId: string): LibraryDefinition | undefined {
    if (this.known.has(libraryId)) return this.known.get(libraryId);
    const written = this.writes.find((w) => w.kind === "folder" && w.id === libraryId);
    const row = written === undefined ? this.tx.get("folder", libraryId) : undefined;
    const values = written?.after ?? row?.values;
    const library = values === undefined || values["deleted"] === true ? undefined : text(values["library"]);
    const definition = library === undefined || library.trim() === "" ? undefined : definitionOfText(library);
    this.known.set(libraryId, definition);
    return definition;
  }
}

/** The relation changes of note writes that the other side mirrors. */
function mirrorEdges(writes: readonly Write[], definitions: Definitions): MirrorEdge[] {
  const edges: MirrorEdge[] = [];
  // The columns that can mirror, found once per definition: a definition given to a folder of
  // thousands of notes has hundreds of columns, most of them not relations.
  const mirroring = new Map<LibraryDefinition, string[]>();
  for (const write of writes) {
    if (write.kind !== "note" || write.after.deleted === true) continue;
    const libraryId = text(write.after["libraryId"]);
    if (libraryId === undefined) continue;
    const definition = definitions.get(libraryId);
    if (definition === undefined) continue;
    const sameLibrary = write.before !== undefined && write.before.deleted !== true && write.before["libraryId"] === libraryId;
    const trashed = write.after["trashed"] === true;
    let keys = mirroring.get(definition);
    if (keys === undefined) mirroring.set(definition, (keys = Object.keys(definition.properties).filter((key) => relationSide(definition, key, libraryId)?.relation.mirrorKey !== undefined)));
    for (const key of keys) {
      const side = relationSide(definition, key, libraryId);
      if (side === null || side.relation.mirrorKey === undefined) continue;
      const before = sameLibrary ? readRelationLinks(propertyOf(write.before, key)).ids : [];
      const after = readRelationLinks(propertyOf(write.after, key)).ids;
      if (before.length === after.length && before.every((id, i) => id === after[i])) continue;
      const remove = before.filter((id) => !after.includes(id));
      if (trashed && remove.length === 0) continue;
      const mirror = pairedMirror(side, definitions.get(side.relation.libraryId));
      if (mirror === null) continue;
      edges.push({ near: write.id, side, mirror, add: trashed ? [] : after, remove });
    }
  }
  return edges;
}

interface Working {
  record: NotesRecord;
  start: NotesRecord;
  /** Near notes whose edges changed this note. */
  causes: Set<string>;
  displaced: boolean;
  own: boolean;
}

/** The mirrored writes for the edges, or the first problem met. */
function planMirrors(tx: Tx, ctx: MutatorContext, writes: readonly Write[], edges: readonly MirrorEdge[]): { writes: Write[] } | { problem: Problem } {
  const ownWrites = new Map<string, Write>();
  for (const write of writes) if (write.kind === "note") ownWrites.set(write.id, write);
  const working = new Map<string, Working>();
  const read = (id: string): Working | undefined => {
    const known = working.get(id);
    if (known !== undefined) return known;
    const own = ownWrites.get(id);
    let record: NotesRecord | undefined;
    if (own !== undefined && own.after.deleted !== true) record = own.after;
    else if (own === undefined) {
      const row = tx.get("note", id);
      record = row === undefined ? undefined : recordOf(row, NOTES_KINDS.note);
    }
    if (record === undefined || record.deleted === true) return undefined;
    const entry: Working = { record, start: record, causes: new Set(), displaced: false, own: own !== undefined };
    working.set(id, entry);
    return entry;
  };
  const change = (note: Working, key: string, ids: string[], near: string): void => {
    const properties: Record<string, unknown> = { ...(isPlainMap(note.record["properties"]) ? note.record["properties"] : {}) };
    if (ids.length === 0) delete properties[key];
    else putOwn(properties, key, relationLinksForIds(ids));
    note.record = { ...note.record, properties };
    note.causes.add(near);
  };
  for (const edge of edges) {
    const { mirror, side } = edge;
    const multi = mirror.relation.multi !== false;
    const ops: [string, "add" | "remove"][] = [...edge.add.map((id) => [id, "add"] as [string, "add"]), ...edge.remove.map((id) => [id, "remove"] as [string, "remove"])];
    for (const [farId, op] of ops) {
      if (mirror === side && farId === edge.near) continue;
      const far = read(farId);
      if (far === undefined || far.record["libraryId"] !== mirror.libraryId) continue;
      if (op === "add" && far.record["trashed"] === true) continue;
      const answer = applyMirrorEdge(readRelationLinks(propertyOf(far.record, mirror.key)).ids, edge.near, op, multi);
      if (answer === null) continue;
      change(far, mirror.key, answer.ids, edge.near);
      for (const displacedId of answer.displaced) {
        const displaced = read(displacedId);
        if (displaced === undefined || displaced.record["libraryId"] !== side.libraryId) continue;
        const now = readRelationLinks(propertyOf(displaced.record, side.key)).ids;
        if (!now.includes(farId)) continue;
        change(
          displaced,
          side.key,
          now.filter((id) => id !== farId),
          edge.near,
        );
        displaced.displaced = true;
      }
    }
  }
  const early: Write[] = [];
  const later: Write[] = [];
  const replaced = new Map<string, NotesRecord>();
  const at = tx.when.at;
  for (const [id, note] of working) {
    if (note.record === note.start) continue;
    const libraryId = text(note.record["libraryId"]);
    const swept = sweepPurged(note.record["properties"], purgedKeysOf(tx, libraryId));
    const before = note.own ? (ownWrites.get(id)?.before ?? note.start) : note.start;
    if (propertiesGrewTooLarge(before["properties"], swept) !== null) return { problem: { reason: "properties_too_large", nears: note.causes } };
    const properties = Object.keys(swept).length > 0 ? swept : undefined;
    if (note.own) {
      replaced.set(id, { ...note.record, properties });
      continue;
    }
    const asChange: Mutation = { id: ctx.mutation.id, name: "note.setProperties", args: { id } };
    const word = notesCheck(asChange, ctx.actor, tx);
    if (word !== undefined) return { problem: { reason: word, nears: note.causes } };
    const after: NotesRecord = { ...note.record, updatedAt: at, contentUpdatedAt: at };
    if (properties === undefined) delete after["properties"];
    else after["properties"] = properties;
    if (tx.when.uid === "") delete after["contentUpdatedBy"];
    else after["contentUpdatedBy"] = tx.when.uid;
    (note.displaced ? early : later).push({ kind: "note", id, before: note.start, after });
  }
  const forks = writes.filter((w) => w.kind === "fork");
  const rest = writes
    .filter((w) => w.kind !== "fork")
    .map((w) => {
      const record = w.kind === "note" ? replaced.get(w.id) : undefined;
      if (record === undefined) return w;
      const after: NotesRecord = { ...record };
      if (after["properties"] === undefined) delete after["properties"];
      return { ...w, after };
    });
  return { writes: [...forks, ...early, ...later, ...rest] };
}

/**
 * The writes with their mirrored relation changes. A problem refuses the whole change, except
 * in a bulk change, where the near notes that caused it are refused one by one and the rest
 * is planned again without them. An Undo or Redo is not mirrored: it puts back rows whose
 * mirrors it puts back itself.
 */
export function withMirrors(tx: Tx, ctx: MutatorContext, writes: Write[], refusedSoFar: Record<string, string[]>): Promise<Mirrored> {
  if (isReversal(ctx.mutation)) return Promise.resolve({ writes, refused: refusedSoFar });
  // A bulk change with `whole` set refuses entirely at its first refused row, mirrored ones too.
  const bulk = ctx.mutation.name.startsWith("bulk.") && ctx.mutation.args["whole"] !== true;
  const refused: Record<string, string[]> = { ...refusedSoFar };
  let planned = writes;
  // Each round drops at least one near note, so the rounds end within the number of writes.
  for (let round = 0; round <= writes.length; round++) {
    const definitions = new Definitions(tx, planned);
    const edges = mirrorEdges(planned, definitions);
    if (edges.length === 0) return Promise.resolve({ writes: planned, refused });
    const plan = planMirrors(tx, ctx, planned, edges);
    if ("writes" in plan) return Promise.resolve({ writes: plan.writes, refused });
    if (!bulk) tx.refuse(plan.problem.reason);
    const nears = plan.problem.nears;
    const list = refused[plan.problem.reason] ?? [];
    for (const id of nears) if (!list.includes(rowName("note", id))) list.push(rowName("note", id));
    putOwn(refused, plan.problem.reason, list);
    planned = planned.filter((w) => !(w.kind === "note" && nears.has(w.id)));
    if (nears.size === 0) tx.refuse(plan.problem.reason);
  }
  tx.refuse("properties_too_large");
}


// How a change finds the row it was based on. A device names the revision it read (baseRev);
// the engine may have resolved more (the row itself, or that the device lost it), and a
// device answering a "needs_base" supplies the row it read. The mutators read one shape:
// args.base {rev, row?, lost?} (args.row and args.lost for a body change).
//
// Pure over the transaction it is given; callable from the thread that runs the request.

import type { JsonMap, Mutation } from "../engine/model";
import { hasOwnKey, isPlainMap, putOwn } from "../engine/own";
import type { Mutator, Reaim } from "../engine/run";
import { TEXT_MUTATION } from "../engine/text";
import { recordOf, SETTINGS_ID, type NotesRecord } from "../records";
import { ArgError, isIdArg, isPropertyMap } from "./args";
import { notesKindOf } from "./kinds";

/** What a device supplied of its base. */
export interface SuppliedBase {
  rev: number;
  row?: NotesRecord;
  content?: string;
  patch?: unknown;
  hash?: string;
  lost?: boolean;
}

const TEXT_FIELDS = [
  "title",
  "name",
  "fileName",
  "fileExt",
  "ext",
  "mime",
  "sha256",
  "library",
  "icon",
  "type",
  "config",
  "steps",
  "rules",
  "heldFrontmatter",
  "trashToken",
  "trashStamp",
  "aliasOf",
  "contentHash",
  "preview",
  "noteId",
  "lastTitle",
  "lastName",
  "createdBy",
  "contentUpdatedBy",
];
const NUMBER_FIELDS = ["rev", "updatedAt", "createdAt", "contentUpdatedAt", "rank", "size", "wordCount", "burying"];
const FLAG_FIELDS = ["deleted", "trashed", "archived"];

/** A supplied base row, checked field by field: a malformed field is the argument error "base row " and its name. */
export function suppliedRowArg(value: unknown): NotesRecord {
  if (!isPlainMap(value)) throw new ArgError("base row");
  const bad = (field: string): never => {
    throw new ArgError("base row " + field);
  };
  if (typeof value["id"] !== "string") bad("id");
  for (const field of Object.keys(value)) {
    const v = value[field];
    if (v === undefined) continue;
    if (TEXT_FIELDS.includes(field)) {
      if (typeof v !== "string") bad(field);
    } else if (NUMBER_FIELDS.includes(field)) {
      if (typeof v !== "number" || !Number.isFinite(v)) bad(field);
    } else if (FLAG_FIELDS.includes(field)) {
      if (typeof v !== "boolean") bad(field);
    } else if (field === "folderId" || field === "parentId") {
      if (v !== null && !isIdArg(v)) bad(field);
    } else if (field === "libraryId") {
      if (!isIdArg(v)) bad(field);
    } else if (field === "properties") {
      if (!isPropertyMap(v)) bad(field);
    }
  }
  return value as NotesRecord;
}

/** The base a change's arguments supply; none without a numeric rev. */
export function suppliedBase(args: Readonly<JsonMap>): SuppliedBase | undefined {
  const raw = args["base"];
  if (!isPlainMap(raw) || typeof raw["rev"] !== "number" || !Number.isFinite(raw["rev"])) return undefined;
  const out: SuppliedBase = { rev: raw["rev"] };
  if (raw["row"] !== undefined) out.row = suppliedRowArg(raw["row"]);
  if (typeof raw["content"] === "string") out.content = raw["content"];
  if (raw["patch"] !== undefined) out.patch = raw["patch"];
  if (typeof raw["hash"] === "string") out.hash = raw["hash"];
  if (raw["lost"] === true) out.lost = true;
  return out;
}

/** Whether the arguments already carry their own base row at that revision. */
function carriesRow(args: Readonly<JsonMap>, rev: number): boolean {
  const base = args["base"];
  return isPlainMap(base) && base["rev"] === rev && isPlainMap(base["row"]);
}

/**
 * The mutator with the engine's resolved base folded into its arguments: a lost base becomes
 * `lost` true (body change) or base {rev, lost}; a resolved row becomes `row` (body change) or
 * base {rev, row}, and baseRev the resolved revision. Arguments that bring their own base row
 * keep it.
 */
export function withRowBase(mutator: Mutator, text: boolean): Mutator {
  return (tx, args, ctx) => {
    const resolved = ctx.base;
    if (resolved === undefined) return mutator(tx, args, ctx);
    const out: JsonMap = { ...args };
    if ("lost" in resolved) {
      if (text) out["lost"] = true;
      else if (!carriesRow(args, args["baseRev"] as number)) out["base"] = { rev: args["baseRev"], lost: true };
      return mutator(tx, out, ctx);
    }
    if (carriesRow(args, resolved.rev)) return mutator(tx, args, ctx);
    out["baseRev"] = resolved.rev;
    if ("row" in resolved) {
      const kind = notesKindOf(resolved.row.kind);
      const record = recordOf(resolved.row, kind);
      if (text) out["row"] = record;
      else out["base"] = { rev: resolved.rev, row: record };
    }
    return mutator(tx, out, ctx);
  };
}

/** The {kind, id} a change is based on: what a `prev` base refers to. */
export function notesBaseRow(mutation: Mutation): { kind: string; id: string } | undefined {
  const args = mutation.args;
  if (!isPlainMap(args) || typeof args["baseRev"] !== "number") return undefined;
  if (mutation.name === TEXT_MUTATION) {
    return typeof args["kind"] === "string" && typeof args["id"] === "string" ? { kind: args["kind"], id: args["id"] } : undefined;
  }
  const kind = typeof mutation.name === "string" ? mutation.name.split(".")[0] ?? "" : "";
  if (kind === "settings") return { kind: "settings", id: SETTINGS_ID };
  if (notesKindOf(kind) === undefined || typeof args["id"] !== "string") return undefined;
  return { kind, id: args["id"] };
}

/** A note.create refused for any reason but "exists" leaves its note unmade. */
export function notesUnmade(mutation: Mutation, reason: string): readonly { kind: string; id: string }[] {
  if (mutation.name !== "note.create" || reason === "exists") return [];
  const id = isPlainMap(mutation.args) ? mutation.args["id"] : undefined;
  return typeof id === "string" ? [{ kind: "note", id }] : [];
}

const BULK_LISTS: readonly [string, string][] = [
  ["notes", "note"],
  ["files", "file"],
  ["actions", "action"],
];

/**
 * The revisions a mutation's guards name, re-aimed after earlier changes of the same request
 * moved their rows: a bulk.delete's `revs` (by position against its items) and `libraryRevs`
 * (read across merges). The same arguments when nothing moved.
 */
export function notesGuardRevs(mutation: Mutation, reaim: Reaim): JsonMap {
  const args = mutation.args;
  let out: JsonMap | undefined;
  const copy = (): JsonMap => (out ??= { ...args });
  const revs = args["revs"];
  const items = args["items"];
  if (mutation.name === "bulk.delete" && isPlainMap(revs) && isPlainMap(items)) {
    const next: JsonMap = { ...revs };
    let moved = false;
    for (const [list, kind] of BULK_LISTS) {
      const ids = hasOwnKey(items, list) ? items[list] : undefined;
      const given = hasOwnKey(revs, list) ? revs[list] : undefined;
      if (!Array.isArray(ids) || !Array.isArray(given)) continue;
      const aimed = given.map((rev: unknown, i: number) => {
        const id = ids[i];
        if (typeof rev !== "number" || typeof id !== "string") return rev;
        const to = reaim(kind, id, rev);
        if (to !== rev) moved = true;
        return to;
      });
      next[list] = aimed;
    }
    if (moved) copy()["revs"] = next;
  }
  const libraryRevs = args["libraryRevs"];
  if (isPlainMap(libraryRevs)) {
    const next: JsonMap = {};
    let moved = false;
    for (const id of Object.keys(libraryRevs)) {
      const rev = libraryRevs[id];
      const to = typeof rev === "number" ? reaim("folder", id, rev, true) : rev;
      if (to !== rev) moved = true;
      putOwn(next, id, to);
    }
    if (moved) copy()["libraryRevs"] = next;
  }
  return out ?? args;
}

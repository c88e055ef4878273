// Generators of every notes mutation for the agreement tests, by name: fresh, stale and lost
// forms over the random shelf's rows, guarded reversals (Undo and Redo), bulk changes by items
// and by folders, with and without `whole`. Each reads the shelf as the device saw it.

import fc from "fast-check";
import type { JsonMap, Mutation } from "../engine/model";
import type { MemorySource } from "../engine/memorySource.test-support";
import { relationLinksForIds } from "../library/relations";
import { recordOf } from "../records";
import { FOLDER_IDS, GENERATORS, LIBRARY, NOTE_IDS as SHELF_NOTES, TRASHED_NOTE, words } from "./agreement.test-support";
import { NOTES_KINDS } from "./kinds";

const NOTE_IDS = [...SHELF_NOTES, TRASHED_NOTE];
type Form = "fresh" | "stale" | "lost" | "none";
const form = fc.constantFrom<Form>("fresh", "fresh", "stale", "lost", "none");
const folderId = fc.constantFrom<string | null>(null, ...FOLDER_IDS, "L", "gone");
const noteId = fc.constantFrom(...NOTE_IDS);
const title = fc.constantFrom("Plan", "plan", " Idea ", "", "Trash", "Templates");
const props = fc.dictionary(fc.constantFrom("p-t-01", "p-old-01", "Free", "__proto__", "constructor", "p-rel-01"), fc.constantFrom<unknown>("x", "", 3, true, relationLinksForIds([SHELF_NOTES[0]])), { maxKeys: 3 });
const guarded = fc.integer({ min: 0, max: 4 }).map((n) => n === 0);

let counter = 0;
function mutation(name: string, args: JsonMap): Mutation {
  return { id: "g" + ++counter, name, args };
}

/** The base arguments of a form: the row's rev, an older one, an older one marked lost, or none. */
function based(shelf: MemorySource, kind: string, id: string, how: Form): JsonMap {
  const row = shelf.row(kind, id);
  if (row === undefined || how === "none") return {};
  const rev = recordOf(row, NOTES_KINDS[kind as keyof typeof NOTES_KINDS]).rev;
  if (how === "fresh" || rev <= 1) return { baseRev: rev };
  if (how === "stale") return { baseRev: rev - 1 };
  return { baseRev: rev - 1, base: { rev: rev - 1, lost: true } };
}

/** A workspace guard over the row's title (or name) as it stands: an Undo or Redo. */
function guardOf(shelf: MemorySource, kind: string, id: string, on: boolean): JsonMap {
  if (!on) return {};
  const values = shelf.row(kind, id)?.values ?? {};
  const field = kind === "folder" || kind === "view" || kind === "action" || kind === "filter" ? "name" : "title";
  return { workspaceGuard: { fields: [{ path: [field], value: values[field] ?? null }] } };
}

type Gen = (shelf: MemorySource) => fc.Arbitrary<Mutation>;

const titled = (kind: "note" | "file", name: string, extra: fc.Arbitrary<JsonMap>): Gen => (shelf) =>
  fc.record({ id: kind === "note" ? noteId : fc.constantFrom("F1", "F2"), how: form, extra, guard: guarded }).map((a) => mutation(name, { id: a.id, ...a.extra, ...based(shelf, kind, a.id, a.how), ...guardOf(shelf, kind, a.id, a.guard) }));

const items = fc.record({ notes: fc.subarray([...NOTE_IDS], { minLength: 1 }) });
const bulkRows = fc.oneof(
  items.map((i) => ({ items: i })),
  fc.record({ folders: fc.subarray([...FOLDER_IDS, "L"], { minLength: 1, maxLength: 2 }), items: items }),
);
const whole = fc.boolean();

const RECORDS: Record<string, Gen> = {
  "note.create": () => fc.record({ id: noteId, title, folderId, content: words, properties: props }).map((a) => mutation("note.create", a as JsonMap)),
  "note.rename": titled("note", "note.rename", fc.record({ title })),
  "note.setProperties": titled("note", "note.setProperties", fc.record({ sets: props, deletes: fc.subarray(["p-t-01", "Free", "__proto__"]) })),
  "note.move": titled("note", "note.move", fc.record({ folderId })),
  "note.setMeta": titled("note", "note.setMeta", fc.record({ meta: fc.dictionary(fc.constantFrom("folded", "pinned"), fc.constantFrom<unknown>(true, [1, 2]), { maxKeys: 2 }) })),
  "note.keepWords": titled("note", "note.keepWords", fc.record({ content: words, reason: fc.constantFrom("refused", "conflict") })),
  "note.restoreVersion": titled("note", "note.restoreVersion", fc.record({ content: words, title })),
  "file.create": () => fc.record({ id: fc.constantFrom("F1", "F2"), title: fc.constantFrom("Plan.pdf", "photo.jpg"), folderId, sha256: fc.constant("a".repeat(64)), size: fc.nat(9), ext: fc.constantFrom("pdf", "jpg", "svg") }).map((a) => mutation("file.create", a as JsonMap)),
  "file.rename": titled("file", "file.rename", fc.record({ title })),
  "file.setProperties": titled("file", "file.setProperties", fc.record({ sets: props })),
  "file.move": titled("file", "file.move", fc.record({ folderId })),
  "file.setBytes": titled("file", "file.setBytes", fc.record({ sha256: fc.constant("b".repeat(64)), size: fc.nat(9), baseSha256: fc.constant("a".repeat(64)) })),
  "folder.create": () => fc.record({ id: fc.constantFrom("N1", "N2", "A"), name: title, parentId: folderId, library: fc.constantFrom(undefined, LIBRARY) }).map((a) => mutation("folder.create", a as JsonMap)),
  "folder.update": (shelf) =>
    fc.record({ id: fc.constantFrom(...FOLDER_IDS, "L"), how: form, name: fc.constantFrom(undefined, "Renamed", "Trash"), parentId: fc.constantFrom(undefined, null, ...FOLDER_IDS), guard: guarded }).map((a) => {
      const args: JsonMap = { id: a.id, ...based(shelf, "folder", a.id, a.how), ...guardOf(shelf, "folder", a.id, a.guard) };
      if (a.name !== undefined) args["name"] = a.name;
      if (a.parentId !== undefined) args["parentId"] = a.parentId;
      return mutation("folder.update", args);
    }),
  "action.create": () => fc.record({ id: fc.constantFrom("AC1", "AC2"), name: title, folderId, steps: fc.constantFrom("[]", "[1]", "{}") }).map((a) => mutation("action.create", a as JsonMap)),
  "action.update": (shelf) => fc.record({ id: fc.constantFrom("AC1", "AC2"), name: title, how: form }).map((a) => mutation("action.update", { id: a.id, name: a.name, ...based(shelf, "action", a.id, a.how) })),
  "action.move": (shelf) => fc.record({ id: fc.constantFrom("AC1", "AC2"), folderId, how: form }).map((a) => mutation("action.move", { id: a.id, folderId: a.folderId, ...based(shelf, "action", a.id, a.how) })),
  "view.create": () => fc.record({ id: fc.constantFrom("V1", "V2"), libraryId: fc.constantFrom("L", "A"), name: title, type: fc.constantFrom("table", "board", "nope") }).map((a) => mutation("view.create", a as JsonMap)),
  "view.update": (shelf) => fc.record({ id: fc.constantFrom("V1", "V2"), name: title, how: form }).map((a) => mutation("view.update", { id: a.id, name: a.name, ...based(shelf, "view", a.id, a.how) })),
  "view.delete": (shelf) => fc.record({ id: fc.constantFrom("V1", "V2"), how: form }).map((a) => mutation("view.delete", { id: a.id, ...based(shelf, "view", a.id, a.how) })),
  "filter.create": () => fc.record({ id: fc.constantFrom("FI1", "FI2"), name: title, rules: fc.constantFrom("[]", '{"all":[]}') }).map((a) => mutation("filter.create", a as JsonMap)),
  "filter.update": (shelf) => fc.record({ id: fc.constantFrom("FI1", "FI2"), name: title, how: form }).map((a) => mutation("filter.update", { id: a.id, name: a.name, ...based(shelf, "filter", a.id, a.how) })),
  "filter.delete": (shelf) => fc.record({ id: fc.constantFrom("FI1", "FI2"), how: form }).map((a) => mutation("filter.delete", { id: a.id, ...based(shelf, "filter", a.id, a.how) })),
  "spread.update": () => fc.record({ id: fc.constantFrom("spread:A", "spread:root"), folderId: fc.constantFrom(null, "A"), config: fc.constantFrom('{"tiles":[]}', "{}") }).map((a) => mutation("spread.update", a as JsonMap)),
  "spread.delete": (shelf) => fc.record({ id: fc.constantFrom("spread:A", "spread:root"), how: form }).map((a) => mutation("spread.delete", { id: a.id, ...based(shelf, "spread", a.id, a.how) })),
  "settings.propertyTypes": () => fc.record({ operations: fc.constantFrom<unknown>([{ op: "set", name: "Free", hint: { type: "number" } }], [{ op: "remove", name: "Free" }], "x") }).map((a) => mutation("settings.propertyTypes", a as JsonMap)),
  "library.liftSerial": () => fc.record({ libraryId: fc.constant("L"), key: fc.constantFrom("p-id-01", "p-t-01"), last: fc.nat(50) }).map((a) => mutation("library.liftSerial", a as JsonMap)),
  "library.numberRows": () => fc.record({ libraryId: fc.constant("L"), key: fc.constant("p-id-01"), ids: fc.subarray([...NOTE_IDS]) }).map((a) => mutation("library.numberRows", a as JsonMap)),
};

const BULKS: Record<string, Gen> = {
  "bulk.archive": () => fc.record({ rows: bulkRows, whole, archived: fc.boolean() }).map((a) => mutation("bulk.archive", { ...a.rows, whole: a.whole, archived: a.archived })),
  "bulk.trash": () => fc.record({ rows: bulkRows, whole, requireEmpty: fc.boolean() }).map((a) => mutation("bulk.trash", { ...a.rows, whole: a.whole, requireEmpty: a.requireEmpty })),
  "bulk.restore": () =>
    fc.record({ rows: bulkRows, whole, destination: fc.constantFrom(undefined, null, "A", "TR", "L"), undo: guarded }).map((a) => {
      const args: JsonMap = { ...a.rows, whole: a.undo || a.whole };
      if (a.destination !== undefined) args["destination"] = a.destination;
      if (a.undo) args["workspaceGuard"] = { fields: [] };
      return mutation("bulk.restore", args);
    }),
  "bulk.move": () =>
    fc.record({ rows: bulkRows, whole, destination: folderId, undo: guarded, from: folderId }).map((a) =>
      a.undo
        ? mutation("bulk.move", { items: a.rows.items, whole: true, destination: a.destination, from: a.from, workspaceGuard: { fields: [] } })
        : mutation("bulk.move", { ...a.rows, whole: a.whole, destination: a.destination }),
    ),
  "bulk.delete": (shelf) =>
    fc.oneof(
      fc.record({ ids: fc.subarray([...NOTE_IDS], { minLength: 1 }), stale: fc.boolean() }).map((a) =>
        mutation("bulk.delete", { items: { notes: a.ids }, revs: { notes: a.ids.map((id) => Math.max(0, (shelf.row("note", id) === undefined ? 0 : recordOf(shelf.row("note", id) as never).rev) - (a.stale ? 1 : 0))) } }),
      ),
      fc.constantFrom(...FOLDER_IDS).map((id) => mutation("bulk.delete", { folders: [id], rootRev: shelf.row("folder", id) === undefined ? 0 : recordOf(shelf.row("folder", id) as never).rev })),
    ),
  "bulk.setProperties": () => fc.record({ notes: fc.subarray([...NOTE_IDS], { minLength: 1 }), sets: props, renames: fc.constantFrom(undefined, { Free: "Other" }) }).map((a) => mutation("bulk.setProperties", { items: { notes: a.notes }, sets: a.sets, ...(a.renames === undefined ? {} : { renames: a.renames }) })),
  "bulk.setValues": (shelf) =>
    fc.record({ notes: fc.subarray([...NOTE_IDS], { minLength: 1 }), to: fc.constantFrom<unknown>(1, "x", undefined) }).map((a) => {
      const values: JsonMap = {};
      for (const id of a.notes) values[id] = { from: (shelf.row("note", id)?.values["properties"] as JsonMap | undefined)?.["p-t-01"] ?? null, to: a.to };
      return mutation("bulk.setValues", { libraryId: "L", key: "p-t-01", values });
    }),
};

/** Every notes mutation's generator by name, the body change's among them. */
export const ALL_GENERATORS: Readonly<Record<string, Gen>> = { ...GENERATORS, ...RECORDS, ...BULKS };

/** A random change of any notes mutator, over the shelf as the device saw it. */
export function anyChange(shelf: MemorySource): fc.Arbitrary<Mutation> {
  return fc.constantFrom(...Object.keys(ALL_GENERATORS)).chain((name) => (ALL_GENERATORS[name] as Gen)(shelf));
}

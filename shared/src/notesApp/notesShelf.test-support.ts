// A notes shelf for tests: the door's run of the notes app over an in-memory shelf with its
// past, and a "test.put" mutator that lays fixture rows through the engine's own transaction,
// so fixtures have the revisions, hashes and past that real rows have.

import { hashText } from "../hash";
import type { JsonMap, Mutation, Texts } from "../engine/model";
import type { Actor, App, Mutator } from "../engine/run";
import { Shelf } from "../engine/shelf.test-support";
import { recordOf, type NotesRecord } from "../records";
import { notesApp } from "./app";
import { notesKindOf } from "./kinds";
import { land, type Write } from "./mutators/land";

export const put: Mutator = (tx, args) => {
  const rows = args["rows"] as { kind: string; id: string; values: JsonMap; texts?: Texts }[];
  for (const row of rows) {
    if (tx.get(row.kind, row.id) === undefined) {
      tx.create(row.kind, row.id, row.values, row.texts);
      continue;
    }
    tx.set(row.kind, row.id, row.values);
    for (const field of Object.keys(row.texts ?? {})) {
      const now = tx.getText(row.kind, row.id, field);
      tx.editText(row.kind, row.id, field, { base: { text: now, hash: hashText(now) }, whole: (row.texts as Texts)[field] });
    }
  }
};

/**
 * A stand-in mutator that lands planned writes as given: each {kind, id, set (fields merged
 * over the current record; null removes), body?}; bulk when args.bulk is true.
 */
const landAsGiven: Mutator = async (tx, args, ctx) => {
  const writes: Write[] = [];
  for (const planned of args["writes"] as { kind: string; id: string; set: JsonMap; body?: string }[]) {
    const row = tx.get(planned.kind, planned.id);
    const before = row === undefined ? undefined : recordOf(row, notesKindOf(planned.kind));
    const after: NotesRecord = { ...(before ?? { id: planned.id, rev: 0 }) };
    for (const key of Object.keys(planned.set)) {
      if (planned.set[key] === null) delete after[key];
      else after[key] = planned.set[key];
    }
    const write: Write = { kind: planned.kind, id: planned.id, before, after };
    if (planned.body !== undefined) write.body = { content: planned.body, prior: tx.getText(planned.kind, planned.id, "body") };
    writes.push(write);
  }
  await land(tx, ctx, writes);
};

const fixtureMutators = { ...notesApp.mutators, "test.put": put, "test.land": landAsGiven, "bulk.test": landAsGiven, "note.testLand": landAsGiven };
/** The notes app with the fixture mutators beside its own. */
export const fixtureApp: App = { ...notesApp, check: undefined, mutators: fixtureMutators };
/** The notes app as the door runs it, its check included, with the fixture mutators. */
export const checkedFixtureApp: App = { ...notesApp, mutators: fixtureMutators };

export const OWNER: Actor = { uid: "u1", role: "owner" };

let counter = 0;
export function mutation(name: string, args: JsonMap, over: Partial<Mutation> = {}): Mutation {
  counter++;
  return { id: "m" + counter, name, args, ...over };
}

export interface NoteFixture {
  id: string;
  title?: string;
  body?: string;
  folderId?: string | null;
  libraryId?: string;
  properties?: JsonMap;
  extra?: JsonMap;
}

export function noteRow(note: NoteFixture): { kind: string; id: string; values: JsonMap; texts: Texts } {
  const values: JsonMap = { deleted: false, title: note.title ?? "Untitled", fileName: note.title ?? "Untitled", folderId: note.folderId ?? null, createdAt: 1, ...note.extra };
  if (note.libraryId !== undefined) values["libraryId"] = note.libraryId;
  if (note.properties !== undefined) values["properties"] = note.properties;
  return { kind: "note", id: note.id, values, texts: { body: note.body ?? "" } };
}

export function folderRow(id: string, extra: JsonMap = {}): { kind: string; id: string; values: JsonMap } {
  return { kind: "folder", id, values: { deleted: false, name: id, fileName: id, parentId: null, ...extra } };
}

/** A shelf running the notes app at the door, with fixture rows laid by `put`. */
export class NotesShelf extends Shelf {
  constructor(app: App = fixtureApp) {
    super(app);
  }

  async put(...rows: { kind: string; id: string; values: JsonMap; texts?: Texts }[]): Promise<void> {
    const answer = await this.door([mutation("test.put", { rows })]);
    const refused = answer.entries[0]?.refused;
    if (refused !== undefined) throw new Error("fixture refused: " + refused);
  }

  /** The live row's record rev. */
  rev(kind: string, id: string): number {
    const row = this.source.row(kind, id);
    if (row === undefined) throw new Error("no row " + kind + ":" + id);
    let seq = row.mrev;
    for (const field of Object.keys(row.texts)) seq = Math.max(seq, row.texts[field]?.rev ?? 0);
    return seq;
  }

  body(id: string): string {
    return this.source.text("note", id, "body") ?? "";
  }

  values(kind: string, id: string): JsonMap {
    return this.source.row(kind, id)?.values ?? {};
  }
}

/** A body save over the words the device read at `rev`. */
export function save(id: string, base: { rev: number; words: string }, change: { whole?: string; edits?: [number, string, string][] }, extra: JsonMap = {}): Mutation {
  return mutation("$text", {
    kind: "note",
    field: "body",
    id,
    baseRev: base.rev,
    change: { base: { rev: base.rev, hash: hashText(base.words) }, ...change },
    ...extra,
  });
}

// A notes shelf for tests: the door's run of the notes app over an in-memory shelf with its
// past, and a "test.put" mutator that lays fixture rows through the engine's own transaction,
// so fixtures have the revisions, hashes and past that real rows have.

import { hashText } from "../hash";
import type { JsonMap, Mutation, Texts } from "../engine/model";
import type { Actor, App, Mutator } from "../engine/run";
import { Shelf } from "../engine/shelf.test-support";
import { notesApp } from "./app";

const put: Mutator = (tx, args) => {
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

/** The notes app with the fixture mutator beside its own. */
export const fixtureApp: App = { ...notesApp, check: undefined, mutators: { ...notesApp.mutators, "test.put": put } };
/** The notes app as the door runs it, with the fixture mutator (checked as owner-only, so only the owner lays fixtures). */
export const checkedFixtureApp: App = { ...notesApp, mutators: { ...notesApp.mutators, "test.put": put } };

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

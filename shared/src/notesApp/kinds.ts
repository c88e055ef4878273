// The notes app's row kinds, as the engine reads them: text fields, patchable maps, indexes,
// derived values and stamps. Tables here are looked up by own member only.
//
// Pure; callable from any thread.

import { aliasTargetOfBody } from "../aliasBody";
import { noteMaxBytesNow } from "../noteSize";
import { folderFileNameClaim, fileFileNameClaim, nameClaimPrefix, noteNameClaim } from "../noteNames";
import { folderKey } from "../records";
import { countWords, makePreview } from "../text";
import { contentBytes, sha256HexUtf8 } from "../hash";

type Values = Record<string, unknown>;
type IndexFn = (values: Values) => string | null | undefined;

/** A kind as the engine reads it, with the notes app's own marks (indexVia, uncounted). */
export interface NotesKind {
  text?: readonly string[];
  maps?: readonly string[];
  indexes?: Readonly<Record<string, IndexFn>>;
  derive?: (texts: Readonly<Record<string, string>>) => Values;
  stamp?: (when: { at: number; uid: string }) => Values;
  small?: boolean;
  uncounted?: boolean;
  textMaxBytes?: number;
  /** The rows an index finds under a folder key are exactly the holders of claims with that prefix. */
  indexVia?: { index: string; claims: string; prefix: (key: string) => string };
}

export const ROW_KINDS = ["note", "folder", "view", "filter", "spread", "settings", "fork", "epitaph", "file", "action"] as const;
export type RowKind = (typeof ROW_KINDS)[number];
export type NotesKindName = RowKind | "serial";

function live(fn: IndexFn): IndexFn {
  return (values) => (values["deleted"] === true ? null : fn(values));
}

const burying: IndexFn = live((values) => (typeof values["burying"] === "number" ? "decided" : null));
const inFolder: IndexFn = live((values) => folderKey(values["folderId"]));

/** The five values a note derives from its body; `aliasOf` undefined when it is no alias. */
export function deriveNote(texts: Readonly<Record<string, string>>): Values {
  const body = Object.prototype.hasOwnProperty.call(texts, "body") ? (texts["body"] ?? "") : "";
  const alias = aliasTargetOfBody(body);
  return {
    size: contentBytes(body),
    preview: makePreview(body),
    wordCount: countWords(body),
    contentHash: sha256HexUtf8(body),
    aliasOf: alias === null ? undefined : alias,
  };
}

export function stampNote(when: { at: number; uid: string }): Values {
  return { updatedAt: when.at, contentUpdatedAt: when.at, contentUpdatedBy: when.uid === "" ? undefined : when.uid };
}

const noteKind: NotesKind = {
  text: ["body"],
  maps: ["properties"],
  indexes: {
    folder: inFolder,
    burying,
    name: live((values) => (typeof values["fileName"] === "string" ? noteNameClaim(values["folderId"], values["fileName"]) : null)),
  },
  derive: deriveNote,
  stamp: stampNote,
  indexVia: { index: "folder", claims: "name", prefix: nameClaimPrefix },
  get textMaxBytes(): number {
    return noteMaxBytesNow();
  },
};

export const NOTES_KINDS: Readonly<Record<NotesKindName, NotesKind>> = Object.freeze({
  note: noteKind,
  folder: {
    indexes: {
      parent: live((values) => folderKey(values["parentId"])),
      burying,
      name: live((values) => folderFileNameClaim(values)),
    },
    indexVia: { index: "parent", claims: "name", prefix: nameClaimPrefix },
  },
  view: { small: true },
  filter: { small: true },
  spread: { small: true },
  settings: { small: true },
  fork: { uncounted: true, text: ["body"], indexes: { note: live((values) => (typeof values["noteId"] === "string" ? values["noteId"] : null)) } },
  epitaph: { uncounted: true },
  file: {
    maps: ["properties"],
    indexes: {
      folder: inFolder,
      name: live((values) =>
        typeof values["fileName"] === "string" ? fileFileNameClaim(values["folderId"], typeof values["ext"] === "string" ? values["ext"] : "", values["fileName"]) : null,
      ),
    },
  },
  action: { small: true, indexes: { folder: inFolder } },
  serial: {},
});

/** The index functions of every kind, for readers that index rows themselves. */
export function notesIndexes(): Readonly<Record<string, Readonly<Record<string, IndexFn>>>> {
  const out: Record<string, Readonly<Record<string, IndexFn>>> = {};
  for (const kind of Object.keys(NOTES_KINDS) as NotesKindName[]) out[kind] = NOTES_KINDS[kind].indexes ?? {};
  return out;
}

/** The keys a kind derives (what a tombstone drops and no mutator writes). */
export function notesDerivedKeys(kind: string): readonly string[] {
  return kind === "note" ? NOTE_DERIVED_KEYS : [];
}

export const NOTE_DERIVED_KEYS: readonly string[] = Object.freeze(Object.keys(deriveNote({ body: "" })));

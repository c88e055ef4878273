// The notes app's row kinds, as the engine reads them: text fields, patchable maps, indexes,
// derived values and stamps. Tables here are looked up by own member only.
//
// Pure; callable from any thread.

import { aliasTargetOfBody } from "../aliasBody";
import { type Kind, type Texts, type Values, type When, derivedKeys } from "../engine/model";
import { noteMaxBytesNow } from "../noteSize";
import { folderFileNameClaim, fileFileNameClaim, nameClaimPrefix, noteNameClaim } from "../noteNames";
import { ownOf } from "../engine/own";
import { folderKey } from "../records";
import { countWords, makePreview } from "../text";
import { contentBytes, sha256HexUtf8 } from "../hash";

type IndexFn = (values: Values) => string | null | undefined;

/** A kind as the engine reads it, with the notes app's own marks (indexVia, uncounted). */
export interface NotesKind extends Kind {
  /** Rows of the kind are left out of the storage figure (versions and epitaphs). */
  uncounted?: boolean;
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
export function deriveNote(texts: Readonly<Texts>): Values {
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

export function stampNote(when: When): Values {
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

/** The kind of a notes row by own member only; undefined for a name that is no kind. */
export function notesKindOf(kind: string): NotesKind | undefined {
  return ownOf(NOTES_KINDS as Readonly<Record<string, NotesKind>>, kind);
}

/** The keys a note derives: what no mutator writes and a tombstone drops. */
export const NOTE_DERIVED_KEYS: readonly string[] = derivedKeys(noteKind);

// The shelf tree's queries as a surface module of the shelf facade: `shelf.tree` with its own
// observer and equality, the row subjects, and the small states the pane and the desk ask
// (where a record lives, whether a folder or note can be made or renamed there).
//
// Single-threaded: the page's event loop.

import { reservedKindOf } from "../../../../shared/src/reservedFolders";
import { isPlainMap } from "../../../../shared/src/engine/own";
import { shelfCaches, type CacheRow } from "../../../lib/shelfCache";
import type { ShelfRead } from "../read";
import type { ObservedQuery, QueryAnswer, QueryHandler, Scope, ShelfPorts, SurfaceModule } from "../types";
import { TreeBuilder } from "./build";
import { FolderChains } from "./chains";
import { informationOf } from "./information";
import { treeInputOf } from "./input";
import { displayName, displayTitle } from "./order";
import { readTreeRequest } from "./request";
import { REPAIR_COMMAND, repairCommand } from "./services";
import { subjectOfRowKey } from "./subject";
import type { NoteRow, TreeAnswer, TreeRequest } from "./types";

const BAD_ARGS: QueryAnswer = Object.freeze({ status: "unavailable", reason: "bad_args" });
const LOADING: QueryAnswer = Object.freeze({ status: "unavailable", reason: "loading" });
const TREE_LOADING: QueryAnswer = Object.freeze({ status: "loading" });

function own(args: unknown, key: string): unknown {
  return isPlainMap(args) && Object.prototype.hasOwnProperty.call(args, key) ? args[key] : undefined;
}

function isId(value: unknown): value is string {
  return typeof value === "string" && value.trim() !== "";
}

/// Builders kept per shelf and request, so each pane's rows keep their objects between reads.
/// A few at most: the pane, the panel and a picker read the tree at once.
const BUILDERS_MAX = 8;
const builders = new Map<string, TreeBuilder>();

function builderFor(shelfId: string, request: TreeRequest): TreeBuilder {
  const key = shelfId + "\0" + JSON.stringify(request);
  let builder = builders.get(key);
  if (builder !== undefined) {
    builders.delete(key);
    builders.set(key, builder);
    return builder;
  }
  // A new request of the same shelf starts from the rows of the newest one, so opening a
  // folder keeps every row object that was already there.
  builder = new TreeBuilder();
  for (const [k, b] of [...builders].reverse()) {
    if (k.startsWith(shelfId + "\0")) {
      builder.adopt(b);
      break;
    }
  }
  builders.set(key, builder);
  while (builders.size > BUILDERS_MAX) builders.delete(builders.keys().next().value as string);
  return builder;
}

/// The tree of a shelf for one request.
export function shelfTree(shelfId: string, rawRequest: unknown): QueryAnswer {
  const request = readTreeRequest(rawRequest);
  if (request === undefined) return BAD_ARGS;
  if (!shelfCaches.hydrated(shelfId)) return TREE_LOADING;
  return builderFor(shelfId, request).build(treeInputOf(shelfId), request) as unknown as QueryAnswer;
}

const treeQuery: ObservedQuery = {
  query: (args, _ports, scope) => shelfTree(scope.shelfId, args),
  subscribe: (_args, ports, _scope, onChange) => ports.subscribeReads(onChange),
  // The builder answers the same object when nothing changed: identity is the equality.
  equal: (a, b) => a === b,
  frozen: true,
};

function loaded(ports: ShelfPorts): ShelfRead | undefined {
  const read = ports.read();
  return read.loaded ? read : undefined;
}

function chainsOf(read: ShelfRead): FolderChains {
  return new FolderChains(treeInputOf(read.shelfId).folders);
}

function isLibrary(folder: CacheRow | undefined): boolean {
  return typeof folder?.["library"] === "string" && folder["library"].trim() !== "";
}

const subjectQuery: QueryHandler = (args, ports) => {
  const rowKey = own(args, "rowKey");
  if (rowKey !== null && typeof rowKey !== "string") return BAD_ARGS;
  if (loaded(ports) === undefined) return LOADING;
  return { status: "available", ...subjectOfRowKey(treeInputOf(ports.read().shelfId), rowKey) };
};

const noteRowQuery: QueryHandler = (args, ports) => {
  const noteId = own(args, "noteId");
  if (!isId(noteId)) return BAD_ARGS;
  const read = loaded(ports);
  if (read === undefined) return LOADING;
  const note = read.live("note", noteId);
  if (note === undefined) return { status: "unavailable", reason: "missing" };
  const input = treeInputOf(read.shelfId);
  const target = typeof note["aliasOf"] === "string" ? input.notes[note["aliasOf"]] : undefined;
  const row: NoteRow = target !== undefined && target.deleted !== true ? { kind: "note", key: note.id, record: target, alias: note, indent: 0 } : { kind: "note", key: note.id, record: note, indent: 0 };
  return { status: "available", row };
};

const panelQuery: QueryHandler = (args, ports, scope) => {
  const selection = own(args, "selection") ?? [];
  if (!Array.isArray(selection) || !selection.every((s) => typeof s === "string")) return BAD_ARGS;
  const tree = shelfTree(scope.shelfId, own(args, "tree"));
  if (tree.status !== "available") return tree;
  const keys = new Set(selection as string[]);
  const rows = (tree as unknown as TreeAnswer).rows;
  return { status: "available", rows, selected: rows.filter((r) => r.key !== "" && keys.has(r.key)).map((r) => r.key) };
};

const onScreenQuery: QueryHandler = (args, ports) => {
  const ids = own(args, "noteIds");
  if (!Array.isArray(ids) || !ids.every(isId)) return BAD_ARGS;
  const read = loaded(ports);
  if (read === undefined) return LOADING;
  // The cache carries every live note's derived fields; a note whose words are not on this
  // device yet is one the device knows by its row alone, without a size.
  return { status: "available", owed: (ids as string[]).filter((id) => read.live("note", id) !== undefined && typeof read.live("note", id)?.["size"] !== "number") };
};

const locationQuery: QueryHandler = (args, ports) => {
  const subject = own(args, "subject");
  const kind = own(subject, "kind");
  const id = own(subject, "id");
  if ((kind !== "note" && kind !== "view") || !isId(id)) return BAD_ARGS;
  const read = loaded(ports);
  if (read === undefined) return LOADING;
  const record = read.live(kind, id);
  if (record === undefined) return { status: "unavailable", reason: "missing" };
  const chains = chainsOf(read);
  const start = kind === "note" ? record["folderId"] : record["libraryId"];
  const facts = kind === "note" ? chains.ofRecord(record) : chains.of(start);
  if (facts.trashed) return { status: "unavailable", reason: "trashed" };
  const chain = chains.chain(start).map((folderId) => ({ id: folderId, library: isLibrary(read.live("folder", folderId)) }));
  return { status: "available", chain, needsArchived: facts.archived };
};

const routeQuery: QueryHandler = (args, ports) => {
  const viewId = own(args, "viewId");
  const folderId = own(args, "folderId");
  if ((viewId !== undefined && !isId(viewId)) || (folderId !== undefined && !isId(folderId))) return BAD_ARGS;
  const read = loaded(ports);
  if (read === undefined) return LOADING;
  const view = viewId === undefined ? undefined : read.live("view", viewId);
  const libraryId = typeof view?.["libraryId"] === "string" ? view["libraryId"] : null;
  return { status: "available", viewLibraryId: libraryId, folderIsLibrary: folderId !== undefined && isLibrary(read.live("folder", folderId)) };
};

/// Whether a folder can be made under a parent, and why not.
export function folderCreationState(read: ShelfRead, parentId: string | null): { canCreate: boolean; reason?: string } {
  if (parentId !== null) {
    const parent = read.live("folder", parentId);
    if (parent === undefined) return { canCreate: false, reason: "missing_parent" };
    const chains = chainsOf(read);
    if (chains.ofRecord(parent, "parentId").trashed) return { canCreate: false, reason: "trashed" };
    if (reservedKindOf(parentId, (id) => read.folder(id)) !== null) return { canCreate: false, reason: "reserved" };
    if (isLibrary(parent)) return { canCreate: false, reason: "into_library" };
  }
  return read.may(parentId, "structure") ? { canCreate: true } : { canCreate: false, reason: "no_grant" };
}

const creationStateQuery: QueryHandler = (args, ports) => {
  const parentId = own(args, "parentId") ?? null;
  if (parentId !== null && !isId(parentId)) return BAD_ARGS;
  const read = loaded(ports);
  if (read === undefined) return LOADING;
  return { status: "available", ...folderCreationState(read, parentId) };
};

const detailsQuery: QueryHandler = (args, ports) => {
  const folderId = own(args, "folderId");
  if (!isId(folderId)) return BAD_ARGS;
  const read = loaded(ports);
  if (read === undefined) return LOADING;
  const folder = read.live("folder", folderId);
  if (folder === undefined) return { status: "unavailable", reason: "missing" };
  const reserved = reservedKindOf(folderId, (id) => read.folder(id)) !== null;
  const trashed = chainsOf(read).ofRecord(folder, "parentId").trashed;
  const reason = reserved ? "reserved" : trashed ? "trashed" : !read.may(folderId, "structure") ? "no_grant" : undefined;
  return {
    status: "available",
    id: folder.id,
    name: typeof folder["name"] === "string" ? folder["name"] : "",
    displayName: displayName(folder),
    icon: typeof folder["icon"] === "string" ? folder["icon"] : null,
    library: isLibrary(folder),
    canEdit: reason === undefined,
    ...(reason === undefined ? {} : { reason }),
  };
};

const titleStateQuery: QueryHandler = (args, ports) => {
  const noteId = own(args, "noteId");
  if (!isId(noteId)) return BAD_ARGS;
  const read = loaded(ports);
  if (read === undefined) return LOADING;
  const note = read.live("note", noteId);
  if (note === undefined) return { status: "unavailable", reason: "missing" };
  const folderId = typeof note["folderId"] === "string" ? note["folderId"] : null;
  const trashed = chainsOf(read).ofRecord(note).trashed;
  const reason = trashed ? "trashed" : !read.may(folderId, "content") ? "no_grant" : undefined;
  return { status: "available", title: typeof note["title"] === "string" ? note["title"] : "", displayTitle: displayTitle(note), canRename: reason === undefined, ...(reason === undefined ? {} : { reason }) };
};

const heldStateQuery: QueryHandler = (args, ports, scope: Scope) => {
  const noteId = own(args, "noteId");
  if (!isId(noteId)) return BAD_ARGS;
  if (loaded(ports) === undefined) return LOADING;
  const held = shelfCaches.pending(scope.shelfId).some((p) => p.held === true && p.name === "note.create" && p.args["id"] === noteId);
  return { status: "available", held };
};

const NEW_MENU = Object.freeze({ sections: Object.freeze([Object.freeze({ label: "New", choices: Object.freeze([Object.freeze({ kind: "note", label: "Note" })]) })]) });

/// Where a new note may go and what it gets: a plain note until templates come.
const newStateQuery: QueryHandler = (args, ports) => {
  const folderId = own(args, "folderId") ?? null;
  if (folderId !== null && !isId(folderId)) return BAD_ARGS;
  const read = loaded(ports);
  if (read === undefined) return LOADING;
  let reason: string | undefined;
  if (folderId !== null) {
    const folder = read.live("folder", folderId);
    if (folder === undefined) reason = "missing_folder";
    else if (chainsOf(read).ofRecord(folder, "parentId").trashed) reason = "trashed";
  }
  if (reason === undefined && !read.may(folderId, "content")) reason = "no_grant";
  return { status: "available", folderId, templates: [], note: { kind: "plain" }, canCreate: reason === undefined, ...(reason === undefined ? {} : { reason }) };
};

const informationQuery: QueryHandler = (args, ports, scope) => {
  const read = loaded(ports);
  if (read === undefined) return LOADING;
  return informationOf(read, treeInputOf(scope.shelfId), args);
};

/// The tree's queries, for the facade's modules.
export const TREE_MODULE: SurfaceModule = Object.freeze({
  queries: Object.freeze({
    "shelf.tree": treeQuery,
    "shelf.subject": subjectQuery,
    "shelf.noteRow": noteRowQuery,
    "shelf.panel": panelQuery,
    "shelf.onScreen": onScreenQuery,
    "records.location": locationQuery,
    "records.information": informationQuery,
    "workspace.route": routeQuery,
    "folders.creationState": creationStateQuery,
    "folders.details": detailsQuery,
    "notes.titleState": titleStateQuery,
    "notes.heldState": heldStateQuery,
    "notes.newMenu": () => ({ status: "available", ...NEW_MENU }),
    "notes.newState": newStateQuery,
  }),
  commands: Object.freeze({ [REPAIR_COMMAND]: repairCommand }),
  notices: Object.freeze({ [REPAIR_COMMAND]: "Change" }),
});

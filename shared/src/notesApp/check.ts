// The notes app's permission check: before a mutation runs, what a reader's grants must cover
// for it. The owner is always allowed; bulk changes are checked row by row while they run.
//
// Pure over the reader it is given; callable from the thread that runs the request.

import { accessOf, grantsOf, levelAt, levelCovers, parentsFrom, type Level } from "../access";
import type { Mutation, Row } from "../engine/model";
import { isPlainMap } from "../engine/own";
import type { Actor, MutatorContext, Reader } from "../engine/run";
import { TEXT_MUTATION } from "../engine/text";
import { ATTACHMENTS_FOLDER_NAME } from "../records";
import { ArgError, BAD_ARGS, folderIdArg, idArg, isIdArg } from "./args";
import { FolderWalk } from "./mutators/folders";
import { commandLanding, folderGone, landingFolder, moveTakes, placeTrashed } from "./mutators/places";

export const NO_GRANT = "no_grant";
export const OWNER_ONLY = "owner_only";

export interface Requirement {
  folderId: string | null;
  level: Level;
}

type RequirementsAnswer = Requirement[] | typeof OWNER_ONLY;

function liveRow(read: Reader, kind: string, id: unknown): Row | undefined {
  if (typeof id !== "string") return undefined;
  const row = read.get(kind, id);
  return row === undefined || row.values["deleted"] === true ? undefined : row;
}

function placeOfRow(row: Row, field = "folderId"): string | null {
  const value = row.values[field];
  return typeof value === "string" ? value : null;
}

function need(folderId: string | null, level: Level): Requirement {
  return { folderId, level };
}

/** What a reader's grants must cover for the mutation; "owner_only" for what only the owner may do. */
export function requirementsFor(mutation: Mutation, read: Reader): RequirementsAnswer {
  const args = isPlainMap(mutation.args) ? mutation.args : {};
  const walk = new FolderWalk(read);
  const kind = kindOfName(mutation.name);
  const here = (row: Row | undefined, level: Level, field = "folderId"): Requirement[] => (row === undefined ? [] : [need(placeOfRow(row, field), level)]);
  switch (mutation.name) {
    case "note.create": {
      const asked = folderIdArg(args["folderId"]);
      if (folderGone(walk, asked)) return [];
      return [need(commandLanding(walk, mutation, asked), "content")];
    }
    case "file.create": {
      const asked = folderIdArg(args["folderId"]);
      return folderGone(walk, asked) ? [] : [need(asked, "content")];
    }
    case "note.move":
    case "file.move": {
      const row = liveRow(read, kind, idArg(args["id"]));
      if (row === undefined) return [];
      const out = here(row, "content");
      const to = folderIdArg(args["folderId"]);
      if (to !== placeOfRow(row) && moveTakes(walk, mutation, to)) out.push(need(to, "content"));
      return out;
    }
    case "note.edit":
    case "note.restoreVersion": {
      const row = liveRow(read, "note", idArg(args["id"]));
      if (row === undefined) return [];
      const out = here(row, "content");
      if (args["folderId"] === undefined) return out;
      const to = folderIdArg(args["folderId"]);
      const from = placeOfRow(row);
      if (to !== from && row.values["trashed"] !== true && !placeTrashed(walk, from) && !folderGone(walk, to)) out.push(need(to, "content"));
      return out;
    }
    case "folder.create": {
      const parent = folderIdArg(args["parentId"], "parentId");
      if (folderGone(walk, parent)) return [];
      const attachments = args["reserved"] === true && (args["library"] === undefined || args["library"] === null) && args["name"] === ATTACHMENTS_FOLDER_NAME;
      return [need(parent, attachments ? "content" : "structure")];
    }
    case "library.numberRows":
      return [need(idArg(args["libraryId"], "libraryId"), "content")];
    case "view.create":
      return [need(idArg(args["libraryId"], "libraryId"), "structure")];
    case "view.update":
    case "view.delete": {
      const row = liveRow(read, "view", idArg(args["id"]));
      if (row === undefined) return [];
      const library = placeOfRow(row, "libraryId") ?? (isIdArg(args["libraryId"]) ? args["libraryId"] : null);
      return [need(library, "structure")];
    }
    case "action.create": {
      const asked = folderIdArg(args["folderId"]);
      return folderGone(walk, asked) ? [] : [need(asked, "structure")];
    }
    case "action.update":
      return here(liveRow(read, "action", idArg(args["id"])), "structure");
    case "action.move": {
      const row = liveRow(read, "action", idArg(args["id"]));
      if (row === undefined) return [];
      const out = here(row, "structure");
      const to = args["folderId"] === undefined ? placeOfRow(row) : landingFolder(walk, folderIdArg(args["folderId"]));
      if (to !== placeOfRow(row)) out.push(need(to, "structure"));
      return out;
    }
    default:
      break;
  }
  switch (kind) {
    case "note":
    case "file":
      return here(liveRow(read, kind, idArg(args["id"])), "content");
    case "folder":
      return [need(idArg(args["id"]), "structure")];
    case "bulk":
      return [];
    case "spread": {
      const row = liveRow(read, "spread", args["id"]);
      return [need(row === undefined ? folderIdArg(args["folderId"]) : placeOfRow(row), "structure")];
    }
    case "filter":
      return [need(null, "structure")];
    default:
      return OWNER_ONLY;
  }
}

function kindOfName(name: unknown): string {
  if (typeof name !== "string") return "";
  const dot = name.indexOf(".");
  return dot < 0 ? name : name.slice(0, dot);
}

/**
 * A body change in the shape the check reads it: it must name a note's body by an id of the id
 * shape, and the note (or its epitaph) must exist; it is checked as "note.edit".
 */
export function bodyChangeAsEdit(mutation: Mutation, read: Reader): Mutation | typeof BAD_ARGS {
  const args = isPlainMap(mutation.args) ? mutation.args : {};
  if (args["kind"] !== "note" || args["field"] !== "body" || !isIdArg(args["id"])) return BAD_ARGS;
  if (read.get("note", args["id"]) === undefined && read.get("epitaph", args["id"]) === undefined) return BAD_ARGS;
  const edit: Record<string, unknown> = { id: args["id"] };
  if (args["folderId"] !== undefined) edit["folderId"] = args["folderId"];
  return { ...mutation, name: "note.edit", args: edit };
}

/** The engine's check: undefined when allowed, else a refusal word. */
export function notesCheck(mutation: Mutation, actor: Actor, read: Reader): string | undefined {
  let asked = mutation;
  if (mutation.name === TEXT_MUTATION) {
    const edit = bodyChangeAsEdit(mutation, read);
    if (edit === BAD_ARGS) return BAD_ARGS;
    asked = edit;
  }
  const access = accessOf(actor);
  if (access.role === "owner") return undefined;
  let requirements: RequirementsAnswer;
  try {
    requirements = requirementsFor(asked, read);
  } catch (e) {
    if (e instanceof ArgError) return BAD_ARGS;
    throw e;
  }
  if (requirements === OWNER_ONLY) return OWNER_ONLY;
  const grants = grantsOf(actor.grants);
  const parents = parentsFrom(read);
  for (const requirement of requirements) if (!levelCovers(levelAt(parents, grants, requirement.folderId), requirement.level)) return NO_GRANT;
  return undefined;
}

/** What a bulk change needs of a row: a folder structure on itself, an action structure on its folder, a note or file content on its folder. */
export function bulkRowRequirement(kind: string, row: Readonly<Record<string, unknown>> & { id: string }): Requirement {
  if (kind === "folder") return need(row.id, "structure");
  const folderId = typeof row["folderId"] === "string" ? row["folderId"] : null;
  return need(folderId, kind === "action" ? "structure" : "content");
}

/** Whether a reader's level at the folder falls short of the level. */
export function deniedAtLanding(read: Reader, ctx: Pick<MutatorContext, "actor">, folderId: string | null, level: Level): boolean {
  if (ctx.actor.role === "owner") return false;
  return !levelCovers(levelAt(parentsFrom(read), grantsOf(ctx.actor.grants), folderId), level);
}

/** Row-by-row access for the bulk mutators, each folder's level looked up once per mutation. */
export function bulkAccess(read: Reader, ctx: Pick<MutatorContext, "actor">): {
  denied(kind: string, row: Readonly<Record<string, unknown>> & { id: string }): boolean;
  deniedAt(folderId: string | null, level: Level): boolean;
} {
  const owner = ctx.actor.role === "owner";
  const grants = grantsOf(ctx.actor.grants);
  const parents = parentsFrom(read);
  const levels = new Map<string, Level>();
  const deniedAt = (folderId: string | null, level: Level): boolean => {
    if (owner) return false;
    const key = folderId ?? "";
    let have = levels.get(key);
    if (have === undefined) levels.set(key, (have = levelAt(parents, grants, folderId)));
    return !levelCovers(have, level);
  };
  return {
    deniedAt,
    denied(kind, row) {
      const requirement = bulkRowRequirement(kind, row);
      return deniedAt(requirement.folderId, requirement.level);
    },
  };
}


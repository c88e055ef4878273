// folder.create and folder.update: making a folder, and renaming, moving, re-iconing it or
// giving it a library definition. A folder that crosses a library's edge takes the rows
// directly in it across too, in the same entry, so a library never holds rows typed for
// another.
//
// Single-threaded; used by the thread that runs the request.

import type { JsonMap } from "../../engine/model";
import type { MutatorContext } from "../../engine/run";
import type { Tx } from "../../engine/tx";
import { sanitizeName } from "../../fileNames";
import { parseDefinitionJson } from "../../library/definitionJson";
import { strayDefinitionKey } from "../../library/definitionKeys";
import { withOptionIds } from "../../library/optionIds";
import { mergeDefinitionStrings } from "../../merge/definition";
import { recordOf, type FolderRecord, type NotesRecord } from "../../records";
import { normalizeIcon } from "../../text";
import { ArgError, folderIdArg, idArg, namedFolderArg, newFolderIdArg, pickScalar, revArg } from "../args";
import { deniedAtLanding } from "../check";
import { notesKindOf } from "../kinds";
import { isReversal } from "../placed";
import { suppliedBase } from "../rowBase";
import { rowsEnteringLibrary, rowsLeavingLibrary } from "./folderLeaves";
import { rowsBackArg, rowsPutBack } from "./folderRowsBack";
import { seeing, walkOf } from "./folders";
import { land, type Write } from "./land";
import { FolderNaming } from "./naming";
import { folderGone, folderMoveLanding, landingFolder, leavesArchivedPlace, placeTrashed } from "./places";
import { baseOrLost } from "./reads";

export const STRAY_DEFINITION_KEY = "a definition key is a property id or a system column";

/** A library text as given: trimmed, blank is none; a stray column key is an argument error. */
function libraryArg(raw: unknown): string | undefined {
  if (raw === undefined || raw === null) return undefined;
  if (typeof raw !== "string") throw new ArgError("library");
  const text = raw.trim();
  if (text === "") return undefined;
  if (strayDefinitionKey(parseDefinitionJson(text)) !== null) throw new ArgError(STRAY_DEFINITION_KEY);
  return text;
}

function text(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

function parentOf(record: Readonly<NotesRecord>): string | null {
  return typeof record["parentId"] === "string" ? record["parentId"] : null;
}

function libraryOf(record: Readonly<NotesRecord> | undefined): string | undefined {
  const value = record?.["library"];
  return typeof value === "string" && value.trim() !== "" ? value : undefined;
}

export async function folderCreate(tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> {
  const id = newFolderIdArg(args["id"]);
  const parentId = folderIdArg(args["parentId"], "parentId");
  if (args["name"] !== undefined && typeof args["name"] !== "string") throw new ArgError("name");
  const given = libraryArg(args["library"]);
  const icon = normalizeIcon(args["icon"]);
  const row = tx.get("folder", id);
  if (row !== undefined && row.values["deleted"] !== true) tx.refuse("exists");
  const walk = walkOf(tx);
  if (folderGone(walk, parentId)) tx.refuse("deleted");
  const name = sanitizeName(args["name"]);
  const library = given === undefined ? undefined : withOptionIds(given, undefined, id);
  if (ctx.atPress === true && args["reserved"] !== true && walk.reservedKindAt({ name, library }, parentId) !== null) tx.refuse("reserved_name");
  const before = row === undefined ? undefined : recordOf(row, notesKindOf("folder"));
  const after: NotesRecord = { id, rev: before?.rev ?? 0, updatedAt: tx.when.at, deleted: false, name, fileName: new FolderNaming(tx).name(parentId, name, id), parentId };
  if (library !== undefined) after["library"] = library;
  if (icon !== undefined) after["icon"] = icon;
  await land(tx, ctx, [{ kind: "folder", id, before, after }]);
}

export async function folderUpdate(tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> {
  const id = idArg(args["id"]);
  if (args["name"] !== undefined && typeof args["name"] !== "string") throw new ArgError("name");
  const askedParent = namedFolderArg(args["parentId"], "parentId");
  if (args["library"] !== undefined && (typeof args["library"] !== "string" || args["library"].trim() === "")) throw new ArgError("a library is never cleared");
  const askedLibrary = libraryArg(args["library"]);
  if (args["icon"] !== undefined && args["icon"] !== null && typeof args["icon"] !== "string") throw new ArgError("icon");
  const rowsBack = args["rows"] === undefined ? undefined : rowsBackArg(args["rows"]);
  if (rowsBack !== undefined && !isReversal(ctx.mutation)) throw new ArgError("rows");
  const reserved = args["reserved"] === true;
  const row = tx.get("folder", id);
  if (row === undefined || row.values["deleted"] === true) return;
  const live = recordOf(row, notesKindOf("folder")) as FolderRecord;
  const walk = walkOf(tx);

  // Mine over the folder's, merged with what landed since when stale.
  const baseRev = args["baseRev"] === undefined ? undefined : revArg(args["baseRev"]);
  const base = baseRev === undefined || baseRev === live.rev ? undefined : baseOrLost(tx, "folder", id, baseRev, suppliedBase(args), live);
  const own = base?.base ?? live;
  const mineName = args["name"] === undefined ? String(own["name"] ?? "") : sanitizeName(args["name"]);
  const mineParent = askedParent === undefined ? parentOf(own) : askedParent;
  const mineIcon = args["icon"] === undefined ? text(own["icon"]) : normalizeIcon(args["icon"]);
  let name = mineName;
  let parentId = mineParent;
  let icon = mineIcon;
  let library = askedLibrary ?? libraryOf(live);
  const merging = base !== undefined && !base.lost;
  if (merging) {
    name = pickScalar(String(own["name"] ?? ""), mineName, String(live["name"] ?? ""));
    parentId = pickScalar(parentOf(own), mineParent, parentOf(live));
    icon = pickScalar(text(own["icon"]), mineIcon, text(live["icon"]));
    if (askedLibrary !== undefined || libraryOf(own) !== libraryOf(live)) library = mergeDefinitionStrings(libraryOf(own), askedLibrary ?? libraryOf(own), libraryOf(live)).library;
  }

  // Reserved folders keep their name, parent and library whatever was asked.
  if (walk.reservedKindOf(id) !== null) {
    name = String(live["name"] ?? "");
    parentId = parentOf(live);
    library = libraryOf(live);
  }
  const from = parentOf(live);
  if (parentId !== from) {
    if (walk.within(parentId, id)) parentId = from;
    else parentId = isReversal(ctx.mutation) ? landingFolder(walk, parentId) : folderMoveLanding(walk, parentId);
    const trashedMove = live.trashed === true || placeTrashed(walk, from) || placeTrashed(walk, parentId);
    if (parentId !== from && trashedMove && !reserved) parentId = from;
  }
  if (walk.reservedKindOf(id) === null && !reserved && walk.reservedKindAt({ name, library }, parentId) !== null) {
    if (ctx.atPress === true) tx.refuse("reserved_name");
    name = String(live["name"] ?? "");
    parentId = from;
  }
  if (parentId !== from && deniedAtLanding(tx, ctx, parentId, "structure")) tx.refuse("no_grant");
  if (askedLibrary !== undefined && library !== undefined && library !== libraryOf(live)) library = withOptionIds(library, libraryOf(live), id);

  const nameChanged = name !== live["name"];
  if (!nameChanged && parentId === from && library === libraryOf(live) && icon === text(live["icon"])) {
    if (rowsBack !== undefined) tx.refuse("workspace_changed");
    return;
  }
  const after = { ...live, updatedAt: tx.when.at, name, parentId } as FolderRecord;
  if (nameChanged || parentId !== from) after["fileName"] = new FolderNaming(tx).name(parentId, name, id);
  if (library === undefined) delete after["library"];
  else after["library"] = library;
  if (icon === undefined) delete after["icon"];
  else after["icon"] = icon;
  if (parentId !== from && leavesArchivedPlace(walk, from, parentId)) after["archived"] = true;

  let leaving: Write[] = [];
  if (rowsBack !== undefined) {
    if (parentId === from) tx.refuse("workspace_changed");
    const back = rowsPutBack(tx, live, parentId, rowsBack, walk);
    if (!back.ok) tx.refuse(back.reason);
    leaving = back.writes;
  } else if (parentId !== from) {
    const out = rowsLeavingLibrary(tx, live, parentId, walk);
    if (!out.ok) tx.refuse(out.reason);
    leaving = out.writes;
  }
  let entering: Write[] = [];
  if (libraryOf(live) === undefined && library !== undefined) {
    const answer = rowsEnteringLibrary(tx, after, seeing(walk, new Map([[id, after]])));
    if (!answer.ok) tx.refuse(answer.reason);
    entering = answer.writes;
  }
  const write: Write = { kind: "folder", id, before: live, after };
  if (merging) write.base = own;
  const stale = base !== undefined && baseRev !== undefined;
  await land(tx, ctx, [...leaving, write, ...entering], stale ? { merged: { base: baseRev, against: live.rev } } : {});
}

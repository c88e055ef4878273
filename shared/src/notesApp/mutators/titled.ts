// Changes to a titled record (a note or a file): rename, properties, meta and move. Each is
// made over the device's base rev; when the row moved on meanwhile, the change merges field
// by field with what landed since and says so on the entry, and a field both sides changed
// is fought so that neither value is lost from the log.
//
// Single-threaded; used by the thread that runs the request.

import type { JsonMap } from "../../engine/model";
import { isPlainMap } from "../../engine/own";
import type { MutatorContext } from "../../engine/run";
import type { Tx } from "../../engine/tx";
import { normalizeFileExt } from "../../fileNames";
import { mimeForExt, parseNoteFileExt } from "../../fileTypes";
import { mergeNoteMeta3, normalizeNoteMeta, noteMetaTooLarge } from "../../merge/noteMeta";
import { mergeProperties3, propsOrUndefined, samePropertyMaps, type PropertyMap } from "../../merge/properties";
import { chooseNoteFileName, uniqueFileFileName } from "../../noteNames";
import { propertiesGrewTooLarge } from "../../propertySize";
import { folderKey, recordOf, type NotesRecord } from "../../records";
import { normalizeTitle } from "../../text";
import { equalValue } from "../../canonicalJson";
import { ArgError, folderIdArg, libraryRevsArg, pickScalar, propertyMapProblem, resolveLibraryId, revArg } from "../args";
import { notesKindOf } from "../kinds";
import { suppliedBase } from "../rowBase";
import { applyPropertyOps, freeformDeletes, heldOutsideLibrary, sweepPurged, titledAfter } from "../rowParts";
import { libraryOwnedKeys, purgedKeysOf, relationColumnsOf } from "./common";
import { walkOf } from "./folders";
import { madeByCommand } from "../placed";
import { goneReason } from "./gone";
import { land, type Landing, type Write } from "./land";
import { deleteDecided, fitToFolder, leavesArchivedPlace, moveTakes, placeTrashed, retypeValues } from "./places";
import type { FolderReader } from "./folders";
import { librariesAsShown } from "./shown";
import { baseOrLost, fightOver, lostFight } from "./reads";

type Titled = "note" | "file";

function text(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

function folderOf(record: Readonly<NotesRecord>): string | null {
  return typeof record["folderId"] === "string" ? record["folderId"] : null;
}

/** The live record, or none when the row is missing or deleted (such a change lands nothing). */
function liveRecord(tx: Tx, kind: Titled, id: string): NotesRecord | undefined {
  const row = tx.get(kind, id);
  if (row === undefined || row.values["deleted"] === true) return undefined;
  return recordOf(row, notesKindOf(kind));
}

interface Over {
  live: NotesRecord;
  /** The base record of a stale change; none for a fresh one. */
  base?: NotesRecord;
  lost: boolean;
  baseRev?: number;
}

/** The row a change is made over: the live record and, when stale, its base (or the live one, marked lost). */
function over(tx: Tx, kind: Titled, args: JsonMap, live: NotesRecord): Over {
  if (args["baseRev"] === undefined) return { live, lost: false };
  const baseRev = revArg(args["baseRev"]);
  if (baseRev === live.rev) return { live, lost: false, baseRev };
  const found = baseOrLost(tx, kind, String(live.id), baseRev, suppliedBase(args), live);
  return { live, base: found.lost ? undefined : found.base, lost: found.lost, baseRev };
}

/**
 * The libraries as the device showed them: those `libraryRevs` names, else the base's library
 * at the base's rev, each read as it stood when it is no longer a library now.
 */
function shownLibraries(tx: Tx, walk: ReturnType<typeof walkOf>, args: JsonMap, o: Over): FolderReader {
  let revs = libraryRevsArg(args["libraryRevs"]);
  const baseLibrary = o.base === undefined ? undefined : text(o.base["libraryId"]);
  if (revs === undefined && baseLibrary !== undefined && o.baseRev !== undefined) revs = new Map([[baseLibrary, o.baseRev]]);
  return librariesAsShown(tx, walk, revs);
}

function stale(o: Over): boolean {
  return o.base !== undefined || o.lost;
}

/** The file name a titled row takes for a title in a folder. */
function fileNameFor(tx: Tx, kind: Titled, id: string, folderId: string | null, title: string, ext: string): string {
  if (kind === "note") return chooseNoteFileName(tx, folderId, title, id);
  const files = tx.find("file", "folder", folderKey(folderId)).map((row) => ({ id: row.id, ...row.values }));
  return uniqueFileFileName(files, folderId, title, ext, id);
}

function landingOf(o: Over, after: NotesRecord, fought: boolean): Landing {
  const out: Landing = {};
  if (stale(o) && o.baseRev !== undefined) out.merged = { base: o.baseRev, against: o.live.rev };
  if (fought || (o.lost && lostFight(o.live, after))) out.conflict = fightOver(o.live);
  return out;
}

function writeOf(kind: Titled, o: Over, after: NotesRecord): Write {
  const write: Write = { kind, id: String(o.live.id), before: o.live, after };
  if (o.base !== undefined) write.base = o.base;
  return write;
}

function extOf(kind: Titled, record: Readonly<NotesRecord>): string {
  if (kind === "file") return text(record["ext"]) ?? "";
  return record["fileExt"] === "txt" ? "txt" : "md";
}

/** note.rename and file.rename: a new title (and extension), a new file name. */
export function titledRename(kind: Titled) {
  return async (tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> => {
    const id = idOf(args);
    if (args["title"] !== undefined && typeof args["title"] !== "string") throw new ArgError("title");
    const live = liveRecord(tx, kind, id);
    if (live === undefined) return;
    const o = over(tx, kind, args, live);
    const asked = kind === "note" ? parseNoteFileExt(args["fileExt"]) : args["ext"] === undefined || args["ext"] === null ? null : normalizeFileExt(args["ext"]);
    const own = o.base ?? live;
    const mineTitle = args["title"] === undefined ? String(own["title"] ?? "") : normalizeTitle(args["title"]);
    const mineExt = asked ?? extOf(kind, own);
    const title = o.base === undefined ? mineTitle : pickScalar(String(o.base["title"] ?? ""), mineTitle, String(live["title"] ?? ""));
    const ext = o.base === undefined ? mineExt : pickScalar(extOf(kind, o.base), mineExt, extOf(kind, live));
    if (title === live["title"] && ext === extOf(kind, live)) return;
    const patch: JsonMap = { title, fileName: fileNameFor(tx, kind, id, folderOf(live), title, ext) };
    if (kind === "file") {
      patch["ext"] = ext;
      if (ext !== extOf(kind, live)) patch["mime"] = mimeForExt(ext);
    } else patch["fileExt"] = ext === "txt" ? "txt" : undefined;
    const after = titledAfter(live, patch, tx.when.at, true, tx.when.uid);
    await land(tx, ctx, [writeOf(kind, o, after)], landingOf(o, after, false));
  };
}

function idOf(args: JsonMap): string {
  const id = args["id"];
  if (typeof id !== "string" || id === "") throw new ArgError("id is required");
  return id;
}

function setsArg(args: JsonMap): { whole?: PropertyMap; sets?: Record<string, unknown>; deletes?: string[] } {
  const out: { whole?: PropertyMap; sets?: Record<string, unknown>; deletes?: string[] } = {};
  if (args["properties"] !== undefined && args["properties"] !== null) {
    const problem = propertyMapProblem(args["properties"]);
    if (problem !== null) throw new ArgError(problem);
    out.whole = args["properties"] as PropertyMap;
  }
  if (args["sets"] !== undefined) {
    const problem = propertyMapProblem(args["sets"]);
    if (problem !== null) throw new ArgError(problem);
    out.sets = args["sets"] as Record<string, unknown>;
  }
  if (args["deletes"] !== undefined) {
    if (!Array.isArray(args["deletes"]) || !args["deletes"].every((key) => typeof key === "string")) throw new ArgError("deletes");
    out.deletes = args["deletes"] as string[];
  }
  return out;
}

function holdsText(map: Readonly<Record<string, unknown>> | undefined): boolean {
  return map !== undefined && Object.values(map).some((value) => typeof value === "string" && value.trim() !== "");
}

/** note.setProperties and file.setProperties: the whole map, or sets and deletes over the base's. */
export function titledSetProperties(kind: Titled) {
  return async (tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> => {
    const id = idOf(args);
    const ops = setsArg(args);
    libraryRevsArg(args["libraryRevs"]);
    const row = tx.get(kind, id);
    const walk = walkOf(tx);
    const live = liveRecord(tx, kind, id);
    const withText = kind === "note" && holdsText(ops.whole ?? ops.sets);
    if (live === undefined) {
      if (withText) tx.refuse(goneReason(tx, id, row));
      return;
    }
    if (withText && deleteDecided(walk, live)) tx.refuse("deleted");
    const o = over(tx, kind, args, live);
    const library = text(live["libraryId"]);
    let deletes = ops.deletes;
    if (deletes !== undefined && Array.isArray(args["freeformKeys"])) {
      const freeform = new Set((args["freeformKeys"] as unknown[]).filter((key): key is string => typeof key === "string"));
      deletes = freeformDeletes(deletes, freeform, library === undefined ? undefined : libraryOwnedKeys(tx, library));
    }
    const own = o.base ?? live;
    const mine = ops.whole !== undefined ? applyPropertyOps(ops.whole, { propertySets: ops.sets, propertyDeletes: deletes }) : applyPropertyOps(own["properties"], { propertySets: ops.sets, propertyDeletes: deletes });
    let fought = false;
    let properties: PropertyMap | undefined;
    if (o.base !== undefined) {
      const baseLibrary = text(o.base["libraryId"]);
      const shown = shownLibraries(tx, walk, args, o);
      const baseProps = retypeValues(shown, baseLibrary, library, o.base["properties"]);
      const mineProps = retypeValues(shown, baseLibrary, library, mine);
      const merged = mergeProperties3(baseProps, mineProps, live["properties"], relationColumnsOf(tx, library));
      properties = propsOrUndefined(merged.properties);
      if (merged.overlapKeys.length > 0) fought = true;
    } else properties = propsOrUndefined(mine);
    properties = propsOrUndefined(sweepPurged(properties, purgedKeysOf(tx, library)));
    if (propertiesGrewTooLarge(live["properties"], properties) !== null) {
      const swept = propsOrUndefined(sweepPurged(mine, purgedKeysOf(tx, library)));
      if (o.base === undefined || propertiesGrewTooLarge(own["properties"], swept) !== null) tx.refuse("properties_too_large");
      properties = swept;
      fought = true;
    }
    if (samePropertyMaps(properties, live["properties"])) return;
    const after = titledAfter(live, { properties }, tx.when.at, true, tx.when.uid);
    await land(tx, ctx, [writeOf(kind, o, after)], landingOf(o, after, fought));
  };
}

/** note.setMeta: the note's meta (folded lines and the like), never its content. */
export async function noteSetMeta(tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> {
  const id = idOf(args);
  if (args["meta"] !== undefined && args["meta"] !== null && !isPlainMap(args["meta"])) throw new ArgError("meta");
  const live = liveRecord(tx, "note", id);
  const mineRaw = normalizeNoteMeta(args["meta"]);
  if (noteMetaTooLarge(mineRaw)) tx.refuse("meta_too_large");
  if (live === undefined) return;
  const o = over(tx, "note", args, live);
  let meta = mineRaw;
  let fought = false;
  if (o.base !== undefined) {
    meta = mergeNoteMeta3(o.base["meta"], mineRaw, live["meta"]);
    if (noteMetaTooLarge(meta)) {
      meta = mineRaw;
      fought = true;
    }
  }
  if (equalValue(normalizeNoteMeta(live["meta"]) ?? null, meta ?? null)) return;
  const after: NotesRecord = { ...live, updatedAt: tx.when.at };
  if (meta === undefined) delete after["meta"];
  else after["meta"] = meta;
  await land(tx, ctx, [writeOf("note", o, after)], landingOf(o, after, fought));
}

/** note.move and file.move: a new folder, the library following it, properties converted. */
export function titledMove(kind: Titled) {
  return async (tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> => {
    const id = idOf(args);
    const asked = folderIdArg(args["folderId"]);
    const ops = setsArg(args);
    libraryRevsArg(args["libraryRevs"]);
    const walk = walkOf(tx);
    const live = liveRecord(tx, kind, id);
    if (live === undefined) return;
    const from = folderOf(live);
    if (live["trashed"] === true || placeTrashed(walk, from)) return;
    const o = over(tx, kind, args, live);
    const liveLibrary = text(live["libraryId"]);
    const askedLibrary = args["libraryId"] === undefined ? undefined : args["libraryId"] === null ? null : resolveLibraryId(args["libraryId"], undefined);
    const own = o.base ?? live;
    const ownLibrary = text(own["libraryId"]);
    let folderId = asked;
    let library = askedLibrary === undefined ? ownLibrary : (askedLibrary ?? undefined);
    let fought = false;
    let properties: PropertyMap | undefined;
    const mine = ops.whole ?? (own["properties"] as PropertyMap | undefined);
    const shown = shownLibraries(tx, walk, args, o);
    if (o.base !== undefined) {
      folderId = pickScalar(folderOf(o.base), asked, from);
      library = pickScalar(ownLibrary, library, liveLibrary);
      const merged = mergeProperties3(
        retypeValues(shown, ownLibrary, library, o.base["properties"]),
        retypeValues(shown, ownLibrary, library, mine),
        retypeValues(shown, liveLibrary, library, live["properties"]),
        relationColumnsOf(tx, library),
      );
      properties = propsOrUndefined(merged.properties);
      fought = merged.overlapKeys.length > 0;
    } else properties = retypeValues(shown, ownLibrary, library, mine);
    if (!moveTakes(walk, ctx.mutation, folderId)) {
      if (madeByCommand(ctx.mutation)) return;
      tx.refuseRows("destination_unavailable", [{ kind, id }]);
      return;
    }
    const settle = (map: PropertyMap | undefined, from: string | undefined): { libraryId: string | undefined; properties: PropertyMap | undefined } => {
      const fitted = fitToFolder(walk, folderId, from, propsOrUndefined(sweepPurged(map, purgedKeysOf(tx, from))), shown);
      return { libraryId: fitted.libraryId, properties: propsOrUndefined(sweepPurged(fitted.properties, purgedKeysOf(tx, fitted.libraryId))) };
    };
    const landed = settle(properties, library);
    properties = landed.properties;
    const merging = library;
    library = landed.libraryId;
    if (folderId === from && library === liveLibrary && samePropertyMaps(properties, live["properties"])) return;
    if (propertiesGrewTooLarge(live["properties"], properties) !== null) {
      // Over the cap after a merge: the device's own properties, as it made them, when they did not grow.
      const mineLanded = o.base === undefined ? undefined : settle(retypeValues(shown, ownLibrary, merging, mine), merging);
      if (mineLanded === undefined || mineLanded.libraryId !== library || propertiesGrewTooLarge(o.base?.["properties"], mineLanded.properties) !== null) tx.refuse("properties_too_large");
      properties = mineLanded.properties;
      fought = true;
    }
    const patch: JsonMap = { folderId, libraryId: library, properties };
    if (folderId !== from) patch["fileName"] = fileNameFor(tx, kind, id, folderId, String(live["title"] ?? ""), extOf(kind, live));
    if (leavesArchivedPlace(walk, from, folderId)) patch["archived"] = true;
    const after = titledAfter(live, patch, tx.when.at, false);
    const write = writeOf(kind, o, after);
    if (kind === "note" && library === undefined && liveLibrary !== undefined) {
      const words = tx.getText("note", id, "body");
      const shown = heldOutsideLibrary(undefined, text(live["heldFrontmatter"]), words);
      if (shown.content !== words) {
        after["heldFrontmatter"] = undefined;
        write.body = { content: shown.content, prior: words };
      }
    }
    await land(tx, ctx, [write], landingOf(o, after, fought));
  };
}

// A folder's spread (its tiles and scope), and numbering a slice of a library's notes. A spread
// reset by one device while another rearranged it comes back with the rearrangement.
//
// Single-threaded; used by the thread that runs the request.

import type { JsonMap } from "../../engine/model";
import { isPlainMap } from "../../engine/own";
import type { MutatorContext } from "../../engine/run";
import type { Tx } from "../../engine/tx";
import { parseJsonObjectText } from "../../library/definitionJson";
import { applySpreadPatch, mergeSpreadConfigStrings, normalizeSpreadPatch, parseSpreadConfigLoose, spreadIdOf, stringifySpreadConfigLoose } from "../../merge/spread";
import { recordOf, type NotesRecord } from "../../records";
import { SERIAL_SLICE_MAX, serialKeysOf, serialMark } from "../../serial";
import { ArgError, folderIdArg, idArg, isIdArg, revArg } from "../args";
import { notesKindOf } from "../kinds";
import { tombstoneOf } from "../records";
import { suppliedBase } from "../rowBase";
import { libraryTextFor } from "./common";
import { land, type Landing, type Write } from "./land";
import { baseOrLost, needsBase, recordAtRev } from "./reads";

function text(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

function configArg(raw: unknown): string | null | undefined {
  if (raw === undefined) return undefined;
  if (raw === null) return null;
  if (typeof raw !== "string") throw new ArgError("config");
  if (raw.trim() === "") return null;
  if (parseJsonObjectText(raw) === null) throw new ArgError("config");
  return stringifySpreadConfigLoose(parseSpreadConfigLoose(raw));
}

export async function spreadUpdate(tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> {
  const folderId = args["folderId"] === "root" ? null : folderIdArg(args["folderId"]);
  const id = args["id"];
  if (typeof id !== "string" || id !== spreadIdOf(folderId)) throw new ArgError("id");
  const config = configArg(args["config"]);
  const patch = args["patch"] === undefined ? undefined : normalizeSpreadPatch(args["patch"]);
  if (patch === null || (patch !== undefined && config !== undefined)) throw new ArgError("patch");
  if (folderId !== null) {
    const folder = tx.get("folder", folderId);
    if (folder === undefined || folder.values["deleted"] === true) return;
  }
  const row = tx.get("spread", id);
  const now = row === undefined ? undefined : recordOf(row, notesKindOf("spread"));
  const baseRev = args["baseRev"] === undefined ? undefined : revArg(args["baseRev"]);
  const supplied = suppliedBase(args);
  const mineOver = (over: string | undefined): string | undefined => (patch !== undefined ? stringifySpreadConfigLoose(applySpreadPatch(parseSpreadConfigLoose(over), patch)) : (config ?? undefined));
  const landing: Landing = {};
  let next: string | undefined;
  let base: NotesRecord | undefined;
  if (now === undefined || now.deleted !== true) {
    const liveConfig = text(now?.["config"]);
    const stale = now !== undefined && baseRev !== undefined && baseRev !== now.rev;
    if (stale && now !== undefined && baseRev !== undefined) {
      const found = baseRev === 0 && supplied?.row !== undefined && supplied.rev === 0 ? { base: supplied.row, lost: false } : baseOrLost(tx, "spread", id, baseRev, supplied, now);
      if (patch === undefined && !found.lost) {
        base = found.base;
        next = mergeSpreadConfigStrings(text(found.base["config"]), mineOver(undefined), liveConfig).config;
        landing.merged = { base: baseRev, against: now.rev };
      } else next = mineOver(liveConfig);
    } else next = mineOver(liveConfig);
  } else {
    // Over a reset: an edit made before it, arriving after, lands over the row it was made on.
    const stale = baseRev !== undefined && baseRev > 0 && baseRev < now.rev;
    let over: NotesRecord | undefined;
    if (stale) {
      over = supplied?.row !== undefined && supplied.rev === baseRev ? supplied.row : recordAtRev(tx, "spread", id, baseRev);
      if (over === undefined) {
        if (supplied?.lost !== true) throw needsBase("spread", id, baseRev);
        const before = tx.getAt("spread", id, now.rev - 1);
        over = before === null ? undefined : recordOf(before, notesKindOf("spread"));
      }
      if (over?.deleted === true) over = undefined;
    }
    next = mineOver(text(over?.["config"]));
    if (over !== undefined && next === text(over["config"])) return;
    if (over !== undefined && baseRev !== undefined) landing.merged = { base: baseRev, against: now.rev };
  }
  if (now !== undefined && now.deleted !== true && next === text(now["config"]) && now["folderId"] === folderId) return;
  const after: NotesRecord = { id, rev: now?.rev ?? 0, updatedAt: tx.when.at, deleted: false, folderId, createdAt: typeof now?.["createdAt"] === "number" && now.deleted !== true ? now["createdAt"] : tx.when.at };
  if (next !== undefined) after["config"] = next;
  const write: Write = { kind: "spread", id, before: now, after };
  if (base !== undefined) write.base = base;
  await land(tx, ctx, [write], { ...landing, own: { kind: "spread", id, base: now?.deleted === true && landing.merged === undefined ? now.rev : baseRev } });
}

export async function spreadDelete(tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> {
  const id = idArg(args["id"]);
  const row = tx.get("spread", id);
  if (row === undefined || row.values["deleted"] === true) return;
  const now = recordOf(row, notesKindOf("spread"));
  if (args["baseRev"] !== undefined && revArg(args["baseRev"]) !== now.rev) return;
  await land(tx, ctx, [{ kind: "spread", id, before: now, after: tombstoneOf("spread", now, tx.when.at) }]);
}

/** library.numberRows: the named notes directly in the library given their ID numbers where they lack them. */
export async function libraryNumberRows(tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> {
  const libraryId = idArg(args["libraryId"], "libraryId");
  const key = args["key"];
  if (typeof key !== "string" || key === "") throw new ArgError("key is required");
  const ids = args["ids"];
  if (!Array.isArray(ids) || ids.length === 0 || ids.length > SERIAL_SLICE_MAX || !ids.every(isIdArg)) throw new ArgError("ids");
  const library = libraryTextFor(tx, libraryId);
  if (library === undefined || !serialKeysOf(library, libraryId).includes(key)) return;
  const mark = serialMark(libraryId, key);
  const writes: Write[] = [];
  for (const id of new Set(ids as string[])) {
    const row = tx.get("note", id);
    if (row === undefined || row.values["deleted"] === true || row.values["folderId"] !== libraryId || row.values["libraryId"] !== libraryId) continue;
    const serials = row.values["serials"];
    const properties = row.values["properties"];
    const held = isPlainMap(serials) ? serials[mark] : undefined;
    if (held !== undefined && isPlainMap(properties) && properties[key] === held) continue;
    const record = recordOf(row, notesKindOf("note"));
    writes.push({ kind: "note", id, before: record, after: { ...record } });
  }
  if (writes.length === 0) return;
  await land(tx, ctx, writes, { own: { kind: "serial", id: "" } });
}

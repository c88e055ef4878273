// New bytes for a file, and words kept that a change could not land. Neither loses anything:
// bytes replaced by another device meanwhile become a conflicted copy beside the file, and
// refused words become a version of the note.
//
// Single-threaded; used by the thread that runs the request.

import { contentBytes, sha256HexUtf8 } from "../../hash";
import { conflictedCopyId } from "../../ids";
import type { JsonMap } from "../../engine/model";
import { wellFormedText } from "../../engine/edits";
import type { MutatorContext } from "../../engine/run";
import type { Tx } from "../../engine/tx";
import { propsOrUndefined } from "../../merge/properties";
import { noteFitsMaxBytes } from "../../noteSize";
import { propertiesSizeProblem } from "../../propertySize";
import { folderKey, recordOf, type NotesRecord } from "../../records";
import { normalizeTitle } from "../../text";
import { ArgError, fileBytesArgs, idArg, propertyMapProblem, revArg, sha256Arg } from "../args";
import { notesKindOf } from "../kinds";
import { keptWordsForkId } from "../records";
import { buildFileRecord } from "../rowParts";
import { walkOf } from "./folders";
import { goneReason } from "./gone";
import { land, type Write } from "./land";
import { storedMime } from "./fileMime";
import { deleteDecided } from "./places";
import { blobLanded } from "./reads";

/** How long a device name kept with a file's bytes may be. */
export const BYTES_DEVICE_MAX_CHARS = 64;

function text(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

/** The title of a conflicted copy: photo.jpg -> photo (conflicted copy, Laptop, 2026-03-04).jpg. */
export function conflictedCopyTitle(title: string, ext: string, device: string | undefined, day: string): string {
  const suffix = ext === "" ? "" : "." + ext;
  const hasExt = suffix !== "" && title.length > suffix.length && title.toLowerCase().endsWith(suffix.toLowerCase());
  const stem = hasExt ? title.slice(0, title.length - suffix.length) : title;
  const tail = hasExt ? title.slice(title.length - suffix.length) : "";
  const parts = ["conflicted copy", ...(device === undefined || device === "" ? [] : [device]), day];
  return stem + " (" + parts.join(", ") + ")" + tail;
}

function dayOf(raw: unknown, at: unknown): string {
  if (typeof raw === "string" && /^\d{4}-\d{2}-\d{2}$/.test(raw)) return raw;
  const time = typeof at === "number" && Number.isFinite(at) ? at : 0;
  return new Date(time).toISOString().slice(0, 10);
}

function deviceArg(raw: unknown): string | undefined {
  if (typeof raw !== "string") return undefined;
  const name = [...raw.trim()].slice(0, BYTES_DEVICE_MAX_CHARS).join("");
  return name === "" ? undefined : name;
}

/** file.setBytes: the file's bytes replaced; bytes another device put there meanwhile kept as a conflicted copy. */
export async function fileSetBytes(tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> {
  const id = idArg(args["id"]);
  const baseSha = sha256Arg(args["baseSha256"], "baseSha256");
  const bytes = fileBytesArgs(args);
  const baseRev = args["baseRev"] === undefined ? undefined : revArg(args["baseRev"]);
  const row = tx.get("file", id);
  if (row === undefined || row.values["deleted"] === true) return;
  const live = recordOf(row, notesKindOf("file"));
  if (live["sha256"] === bytes.sha256) return;
  if (!blobLanded(tx, bytes.sha256)) tx.refuse("no_bytes");
  const ext = text(live["ext"]) ?? "";
  const device = deviceArg(args["device"]);
  const after: NotesRecord = { ...live, updatedAt: tx.when.at, sha256: bytes.sha256, size: bytes.size, mime: storedMime(ext, args["mime"]), bytesChange: ctx.mutation.id };
  if (device === undefined) delete after["bytesDevice"];
  else after["bytesDevice"] = device;
  const writes: Write[] = [{ kind: "file", id, before: live, after }];
  if (live["sha256"] !== baseSha) {
    const losing = text(live["bytesChange"]) ?? id + "@" + live.rev;
    const copyId = conflictedCopyId(id, losing, typeof live.updatedAt === "number" ? live.updatedAt : 0);
    const there = tx.get("file", copyId);
    if (there === undefined || there.values["deleted"] === true) {
      const folderId = typeof live["folderId"] === "string" ? live["folderId"] : null;
      const losingDevice = text(live["bytesDevice"]);
      const copy = buildFileRecord({
        files: tx.find("file", "folder", folderKey(folderId)).map((r) => ({ id: r.id, ...r.values })),
        id: copyId,
        rev: there === undefined ? 0 : recordOf(there, notesKindOf("file")).rev,
        now: tx.when.at,
        title: conflictedCopyTitle(String(live["title"] ?? ""), ext, losingDevice, dayOf(args["day"], live.updatedAt)),
        folderId,
        libraryId: text(live["libraryId"]),
        sha256: String(live["sha256"] ?? ""),
        size: typeof live["size"] === "number" ? live["size"] : 0,
        mime: text(live["mime"]) ?? storedMime(ext, undefined),
        ext,
      });
      copy["bytesChange"] = losing;
      if (losingDevice !== undefined) copy["bytesDevice"] = losingDevice;
      writes.push({ kind: "file", id: copyId, before: there === undefined ? undefined : recordOf(there, notesKindOf("file")), after: copy });
    }
  }
  const stale = baseRev !== undefined && baseRev !== live.rev;
  await land(tx, ctx, writes, stale ? { merged: { base: baseRev, against: live.rev } } : {});
}

/** Whether the new words hold all of the old: its start and end around a middle, or it whole. */
function carriesAll(words: string, old: string): boolean {
  if (words.includes(old)) return true;
  for (let cut = 0; cut <= old.length; cut++) {
    const head = old.slice(0, cut);
    const tail = old.slice(cut);
    if (words.length >= old.length && words.startsWith(head) && words.endsWith(tail)) return true;
  }
  return false;
}

/** note.keepWords: words a change could not land kept as a version of the note. */
export async function noteKeepWords(tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> {
  const id = idArg(args["id"]);
  if (typeof args["content"] !== "string") throw new ArgError("content is required");
  if (args["title"] !== undefined && typeof args["title"] !== "string") throw new ArgError("title");
  if (args["properties"] !== undefined && args["properties"] !== null) {
    const problem = propertyMapProblem(args["properties"]);
    if (problem !== null) throw new ArgError(problem);
  }
  const reason = typeof args["reason"] === "string" ? args["reason"] : undefined;
  const content = wellFormedText(args["content"]);
  if (!noteFitsMaxBytes(content)) tx.refuse("too_large");
  const properties = propsOrUndefined(args["properties"]);
  if (propertiesSizeProblem(properties) !== null) tx.refuse("properties_too_large");
  const row = tx.get("note", id);
  if (row === undefined || row.values["deleted"] === true) tx.refuse(goneReason(tx, id, row));
  const note = recordOf(row, notesKindOf("note"));
  if (deleteDecided(walkOf(tx), note)) tx.refuse("deleted");
  const title = normalizeTitle(args["title"] ?? note["title"]);

  let forkId = keptWordsForkId(id, ctx.mutation.id);
  let before: NotesRecord | undefined;
  const overId = args["over"];
  if (typeof overId === "string" && overId !== "" && reason !== undefined) {
    const old = tx.get("fork", overId);
    const v = old?.values;
    if (old !== undefined && v !== undefined && v["deleted"] !== true && v["refused"] === true && v["noteId"] === id && v["refusedFor"] === reason && v["title"] === title) {
      if (carriesAll(content, tx.getText("fork", overId, "body"))) {
        forkId = overId;
        before = recordOf(old, notesKindOf("fork"));
      }
    }
  }
  if (before === undefined) {
    const there = tx.get("fork", forkId);
    if (there !== undefined) before = recordOf(there, notesKindOf("fork"));
  }
  const after: NotesRecord = {
    id: forkId,
    rev: before?.rev ?? 0,
    updatedAt: tx.when.at,
    deleted: false,
    noteId: id,
    seq: 0,
    against: note.rev,
    title,
    size: contentBytes(content),
    contentHash: sha256HexUtf8(content),
    refused: true,
    at: tx.when.at,
  };
  if (properties !== undefined) after["properties"] = properties;
  if (reason !== undefined) after["refusedFor"] = reason;
  if (typeof args["from"] === "string") after["refusedChange"] = args["from"];
  const prior = before === undefined ? "" : tx.getText("fork", forkId, "body");
  await land(tx, ctx, [{ kind: "fork", id: forkId, before, after, body: { content, prior } }], { own: { kind: "fork", id: forkId } });
}

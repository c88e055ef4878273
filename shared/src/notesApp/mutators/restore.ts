// note.restoreVersion: the note's words, title and properties set back to an earlier version.
// It is the note edit: the device's words over the base it read, merged with what landed since
// exactly as a body save is, so a restore never throws away words typed meanwhile.
//
// Single-threaded; used by the thread that runs the request.

import { lastSeq, type JsonMap } from "../../engine/model";
import { isPlainMap } from "../../engine/own";
import type { MutatorContext } from "../../engine/run";
import type { Tx } from "../../engine/tx";
import { hashText } from "../../hash";
import { clonePropertyMap } from "../../merge/properties";
import { recordOf } from "../../records";
import { ArgError, idArg, propertyMapProblem, revArg } from "../args";
import { notesKindOf } from "../kinds";
import { noteText } from "../noteText";
import { suppliedBase } from "../rowBase";
import { walkOf } from "./folders";
import { goneReason } from "./gone";
import { deleteDecided } from "./places";
import { applyBodyPatch, baseBody, needsBase } from "./reads";

export async function noteRestoreVersion(tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> {
  const id = idArg(args["id"]);
  const baseRev = revArg(args["baseRev"]);
  if (args["content"] !== undefined && typeof args["content"] !== "string") throw new ArgError("content");
  if (args["title"] !== undefined && typeof args["title"] !== "string") throw new ArgError("title");
  if (args["properties"] !== undefined && args["properties"] !== null) {
    const problem = propertyMapProblem(args["properties"]);
    if (problem !== null) throw new ArgError(problem);
  }
  const row = tx.get("note", id);
  if (row === undefined || row.values["deleted"] === true) tx.refuse(goneReason(tx, id, row));
  if (deleteDecided(walkOf(tx), recordOf(row, notesKindOf("note")))) tx.refuse("deleted");
  const supplied = suppliedBase(args);
  const current = tx.getText("note", id, "body");

  // The words the device restored over: the supplied base text, the note's words at its rev, the log's for an older one.
  const words = baseRev === lastSeq(row) && supplied?.content === undefined && supplied?.patch === undefined ? current : baseBody(tx, id, baseRev, supplied);
  let mine: string;
  if (typeof args["content"] === "string") mine = args["content"];
  else if (args["patch"] !== undefined) {
    if (words === undefined) throw needsBase("note", id, baseRev, "body");
    if (typeof args["baseHash"] === "string" && hashText(words) !== args["baseHash"].toLowerCase()) tx.refuse("base_hash");
    const patched = applyBodyPatch(words, args["patch"]);
    if (!patched.ok) tx.refuse("patch_mismatch");
    mine = patched.text;
  } else tx.refuse("no_body");

  const save: JsonMap = { kind: "note", field: "body", id, baseRev };
  save["change"] = words === undefined ? { base: { text: current, hash: hashText(current) }, whole: mine } : { base: { text: words, hash: hashText(words) }, whole: mine };
  if (words === undefined) save["lost"] = true;
  if (typeof args["title"] === "string") save["title"] = args["title"];
  if (isPlainMap(args["properties"]) || args["properties"] === null) {
    // The version's whole map, said as the sets and deletes that make it from the base's.
    const wanted = clonePropertyMap(args["properties"]);
    const from = supplied?.row?.["properties"] ?? tx.getAt("note", id, baseRev)?.values["properties"] ?? row.values["properties"];
    save["sets"] = wanted;
    save["deletes"] = Object.keys(clonePropertyMap(from)).filter((key) => !Object.prototype.hasOwnProperty.call(wanted, key));
  }
  for (const key of ["folderId", "libraryId", "heldFrontmatter"]) if (args[key] !== undefined) save[key] = args[key];
  if (supplied?.row !== undefined) save["row"] = supplied.row;
  if (supplied?.lost === true) save["lost"] = true;
  await noteText(tx, save, ctx);
}

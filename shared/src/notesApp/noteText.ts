// A note's body save ("$text"): the words typed, and whatever rode on the same save (a title,
// property sets and deletes, a move, a library, held front matter), landing as one entry. A
// stale save merges three ways against what landed since; what cannot merge lands as a fight
// so that nothing anyone wrote is lost.
//
// Single-threaded; used by the thread that runs the request.

import { applyEdits, editsOver, wellFormedText, type Splice } from "../engine/edits";
import { lastSeq, Refusal, RequestError, type JsonMap, type Row } from "../engine/model";
import { isPlainMap } from "../engine/own";
import type { MutatorContext } from "../engine/run";
import type { TextEdit, Tx } from "../engine/tx";
import { mergeText } from "../engine/textMerge";
import { hashText } from "../hash";
import { mergeProperties3, propsOrUndefined, samePropertyMaps, type PropertyMap } from "../merge/properties";
import { noteFitsMaxBytes } from "../noteSize";
import { propertiesGrewTooLarge } from "../propertySize";
import { recordOf, type NotesRecord } from "../records";
import { normalizeTitle } from "../text";
import { ArgError, BAD_ARGS, heldFrontmatterArg, idArg, namedFolderArg, propertyMapProblem, resolveLibraryId, revArg, pickScalar } from "./args";
import { NOTE_DERIVED_KEYS, NOTES_KINDS } from "./kinds";
import { purgedKeysOf, relationColumnsOf } from "./mutators/common";
import { walkOf } from "./mutators/folders";
import { goneReason } from "./mutators/gone";
import { land, type Write } from "./mutators/land";
import { deleteDecided, fitToFolder, folderGone, placeTrashed, retypeValues } from "./mutators/places";
import { needsBase, recordAtRev } from "./mutators/reads";
import { suppliedRowArg } from "./rowBase";
import { applyPropertyOps, buildNoteRecord, heldOutsideLibrary, sweepPurged } from "./rowParts";

/** Fields a save rebuilds whole: absent from the rebuilt record, they are cleared. */
const EDIT_CLEARS = ["fileExt", "libraryId", "properties", "createdBy", "contentUpdatedBy", "heldFrontmatter"] as const;

interface SaveArgs {
  id: string;
  change: JsonMap & { base: JsonMap };
  baseRev: number | undefined;
  title: string | undefined;
  sets: Record<string, unknown> | undefined;
  deletes: string[] | undefined;
  folderId: string | null | undefined;
  libraryId: unknown;
  held: string | null | undefined;
  row: NotesRecord | undefined;
  lost: boolean;
}

function readArgs(args: JsonMap): SaveArgs {
  if (args["kind"] !== "note" || args["field"] !== "body") throw new Refusal(BAD_ARGS);
  const id = idArg(args["id"]);
  const change = args["change"];
  if (!isPlainMap(change)) throw new ArgError("change");
  const base = change["base"];
  if (!isPlainMap(base) || typeof base["hash"] !== "string" || (base["prev"] !== true && typeof base["text"] !== "string" && typeof base["rev"] !== "number")) {
    throw new ArgError("change.base");
  }
  if (typeof change["whole"] !== "string" && !Array.isArray(change["edits"])) throw new ArgError("change");
  const rawRev = args["baseRev"] !== undefined ? args["baseRev"] : base["rev"];
  const baseRev = rawRev === undefined ? undefined : revArg(rawRev);
  if (args["properties"] !== undefined) throw new ArgError("a $text carries sets and deletes, never properties");
  let sets: Record<string, unknown> | undefined;
  if (args["sets"] !== undefined) {
    const problem = propertyMapProblem(args["sets"]);
    if (problem !== null) throw new ArgError(problem);
    sets = args["sets"] as Record<string, unknown>;
  }
  let deletes: string[] | undefined;
  if (args["deletes"] !== undefined) {
    if (!Array.isArray(args["deletes"]) || !args["deletes"].every((key) => typeof key === "string")) throw new ArgError("deletes");
    deletes = args["deletes"] as string[];
  }
  const title = args["title"];
  if (title !== undefined && typeof title !== "string") throw new ArgError("title");
  const held = heldFrontmatterArg(args["heldFrontmatter"]);
  if (!held.ok) throw new Refusal("properties_too_large");
  const libraryId = args["libraryId"];
  if (libraryId !== undefined && libraryId !== null) resolveLibraryId(libraryId, undefined);
  return {
    id,
    change: change as SaveArgs["change"],
    baseRev,
    title,
    sets,
    deletes,
    folderId: namedFolderArg(args["folderId"]),
    libraryId,
    held: held.value,
    row: args["row"] === undefined ? undefined : suppliedRowArg(args["row"]),
    lost: args["lost"] === true,
  };
}

function text(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

function folderOf(record: Readonly<NotesRecord>): string | null {
  return typeof record["folderId"] === "string" ? record["folderId"] : null;
}

/** The base words a named revision gives: the current words at the body's rev, the log's for an older one. */
function wordsAtRev(tx: Tx, row: Row, id: string, rev: number, hash: string): string | undefined {
  const bodyRev = row.texts["body"]?.rev ?? row.mrev;
  let words: string | null | undefined;
  if (rev === bodyRev) words = tx.getText("note", id, "body");
  else if (Number.isInteger(rev) && rev < bodyRev) words = tx.getTextAt("note", id, "body", rev);
  if (typeof words !== "string") return undefined;
  return hashText(words) === hash ? words : undefined;
}

function isSplices(value: unknown): value is Splice[] {
  return Array.isArray(value) && value.every((s) => Array.isArray(s) && s.length === 3 && Number.isInteger(s[0]) && typeof s[1] === "string" && typeof s[2] === "string");
}

/** The device's words over the base words: the whole text, or the edits applied. */
function mineOver(change: JsonMap, baseWords: string, sent: boolean, id: string): string {
  try {
    if (typeof change["whole"] === "string") return wellFormedText(change["whole"]);
    if (!isSplices(change["edits"])) throw new Error("edits");
    const splices = sent ? change["edits"] : editsOver(baseWords, change["edits"]);
    return wellFormedText(applyEdits(baseWords, splices));
  } catch {
    throw new RequestError(400, "edits", { kind: "note", id, field: "body" });
  }
}

/** The change with the fenced block put before the words: a whole change prefixed, edits given an insertion at 0. */
function prefixed(change: JsonMap, prose: string): JsonMap {
  if (typeof change["whole"] === "string") return { ...change, whole: prose + change["whole"] };
  const edits = (change["edits"] as Splice[]).map((s) => [s[0], s[1], s[2]] as Splice);
  const first = edits[0];
  if (first !== undefined && first[0] === 0) edits[0] = [0, first[1], prose + first[2]];
  else edits.unshift([0, "", prose]);
  return { ...change, edits };
}

/** The "$text" mutator of the notes app. */
export async function noteText(tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> {
  const save = readArgs(args);
  const { id } = save;
  const row = tx.get("note", id);
  if (row === undefined || row.values["deleted"] === true) tx.refuse(goneReason(tx, id, row));
  const walk = walkOf(tx);
  const note = recordOf(row, NOTES_KINDS.note);
  if (deleteDecided(walk, note)) tx.refuse("deleted");
  const noteRev = lastSeq(row);
  const current = tx.getText("note", id, "body");
  const changeBase = save.change.base;
  const hash = changeBase["hash"] as string;

  // The words.
  let baseWords: string | undefined;
  let sent = false;
  const prev = changeBase["prev"] === true;
  if (prev) baseWords = undefined;
  else if (typeof changeBase["text"] === "string") {
    baseWords = wellFormedText(changeBase["text"]);
    sent = true;
    if (hashText(baseWords) !== hash) throw new RequestError(400, "base_hash", { kind: "note", id, field: "body" });
  } else baseWords = wordsAtRev(tx, row, id, changeBase["rev"] as number, hash);
  let mine: string | undefined;
  let change: JsonMap = save.change;
  let wordsLost = false;
  if (!prev) {
    if (baseWords === undefined) {
      if (save.lost && typeof save.change["whole"] === "string") {
        mine = wellFormedText(save.change["whole"]);
        wordsLost = true;
      } else throw needsBase("note", id, typeof changeBase["rev"] === "number" ? changeBase["rev"] : (save.baseRev ?? noteRev), "body");
    } else mine = mineOver(save.change, baseWords, sent, id);
  }

  // The row the save was made over.
  const stale = save.baseRev !== undefined && save.baseRev !== noteRev;
  const carriesMore =
    save.title !== undefined || save.sets !== undefined || save.deletes !== undefined || save.folderId !== undefined || save.libraryId !== undefined || save.held !== undefined;
  let baseRecord: NotesRecord | undefined;
  if (stale) {
    baseRecord = save.row !== undefined && save.row.rev === save.baseRev ? save.row : recordAtRev(tx, "note", id, save.baseRev as number);
    if (baseRecord?.deleted === true) baseRecord = undefined;
    if (baseRecord === undefined && carriesMore && !save.lost) throw needsBase("note", id, save.baseRev as number);
  }
  const ops = { propertySets: save.sets, propertyDeletes: save.deletes };
  const noteLibrary = text(note["libraryId"]);
  const askedLibrary = save.libraryId === undefined ? undefined : save.libraryId === null ? null : (save.libraryId as string);
  const wholeFight = (save.lost && wordsLost) || (stale && baseRecord === undefined);
  let fight = false;
  let title: string;
  let folderId: string | null;
  let libraryId: string | undefined;
  let held: string | undefined;
  let properties: PropertyMap | undefined;
  if (wholeFight) {
    title = save.title ?? String(note["title"] ?? "");
    folderId = folderOf(note);
    libraryId = noteLibrary;
    held = save.held === undefined ? text(note["heldFrontmatter"]) : (save.held ?? undefined);
    properties = propsOrUndefined(applyPropertyOps(note["properties"], ops));
    fight = true;
  } else if (stale && baseRecord !== undefined) {
    const b = baseRecord;
    title = pickScalar(text(b["title"]), save.title ?? text(b["title"]), text(note["title"])) ?? "";
    folderId = pickScalar(folderOf(b), save.folderId === undefined ? folderOf(b) : save.folderId, folderOf(note));
    const baseLibrary = text(b["libraryId"]);
    libraryId = pickScalar(baseLibrary, askedLibrary === undefined ? baseLibrary : (askedLibrary ?? undefined), noteLibrary);
    const baseHeld = text(b["heldFrontmatter"]);
    held = pickScalar(baseHeld, save.held === undefined ? baseHeld : (save.held ?? undefined), text(note["heldFrontmatter"]));
    const merged = mergeProperties3(b["properties"], applyPropertyOps(b["properties"], ops), note["properties"], relationColumnsOf(tx, noteLibrary));
    properties = propsOrUndefined(merged.properties);
    if (merged.overlapKeys.length > 0) fight = true;
  } else {
    title = save.title ?? String(note["title"] ?? "");
    folderId = save.folderId === undefined ? folderOf(note) : save.folderId;
    libraryId = askedLibrary === undefined ? noteLibrary : (askedLibrary ?? undefined);
    held = save.held === undefined ? text(note["heldFrontmatter"]) : (save.held ?? undefined);
    properties = propsOrUndefined(applyPropertyOps(note["properties"], ops));
  }

  // The words that land: a lost save or a whole fight replaces the current words with mine;
  // words made over an older base merge with what landed since.
  let content: string | undefined;
  const baseDiffered = baseWords !== undefined && baseWords !== current;
  if (mine !== undefined) {
    if (save.lost || wholeFight) {
      content = mine;
      change = { base: { text: current, hash: hashText(current) }, whole: mine };
    } else if (baseDiffered) {
      const answer = mergeText(baseWords as string, mine, current);
      const mergedText = wellFormedText(answer.content);
      if (noteFitsMaxBytes(mergedText)) {
        content = mergedText;
        if (answer.overlap) fight = true;
      } else {
        // A merge past the cap keeps the device's words; the others' stay in the log as a fight.
        content = mine;
        fight = true;
      }
    } else content = mine;
    if (!noteFitsMaxBytes(content)) tx.refuse("too_large");
  }

  // Where it lands.
  const from = folderOf(note);
  const moving = folderId !== from || libraryId !== noteLibrary;
  // A note in the Trash stays there, and words saved while moving into the Trash or a folder
  // gone meanwhile land where the note already is: a save never hides a note by moving it.
  if (moving && (note["trashed"] === true || placeTrashed(walk, from) || placeTrashed(walk, folderId) || folderGone(walk, folderId))) {
    properties = retypeValues(walk, libraryId, noteLibrary, properties);
    folderId = from;
    libraryId = noteLibrary;
  }
  const fitted = fitToFolder(walk, folderId, libraryId, properties);
  libraryId = fitted.libraryId;
  properties = fitted.properties;

  if (content !== undefined) {
    const shown = heldOutsideLibrary(libraryId, held, content);
    if (shown.content !== content) {
      change = prefixed(change, shown.content.slice(0, shown.content.length - content.length));
      content = shown.content;
    }
    held = shown.held;
  }

  properties = propsOrUndefined(sweepPurged(properties, purgedKeysOf(tx, libraryId)));
  if (propertiesGrewTooLarge(note["properties"], properties) !== null) {
    const ownBase = baseRecord ?? note;
    const own = fitToFolder(walk, folderId, text(ownBase["libraryId"]), applyPropertyOps(ownBase["properties"], ops)).properties;
    const swept = propsOrUndefined(sweepPurged(own, purgedKeysOf(tx, libraryId)));
    if (propertiesGrewTooLarge(ownBase["properties"], swept) !== null) tx.refuse("properties_too_large");
    properties = swept;
    fight = true;
  }

  const titleNow = normalizeTitle(title);
  const wordsChanged = prev || (content !== undefined && content !== current);
  const unchanged =
    !wordsChanged &&
    titleNow === note["title"] &&
    folderId === from &&
    libraryId === noteLibrary &&
    held === text(note["heldFrontmatter"]) &&
    samePropertyMaps(properties, note["properties"]);
  if (unchanged) return;

  const rebuilt = buildNoteRecord({
    reader: tx,
    id,
    rev: note.rev,
    now: tx.when.at,
    title: titleNow,
    folderId,
    fileExt: text(note["fileExt"]),
    libraryId,
    // The engine derives the body's values itself when the words land; hashing them here too
    // would only be thrown away.
    body: "",
    properties,
    createdBy: text(note["createdBy"]),
    heldFrontmatter: held,
  });
  const after: NotesRecord = { ...note };
  for (const key of Object.keys(rebuilt)) if (key !== "createdAt") after[key] = rebuilt[key];
  for (const key of EDIT_CLEARS) if (rebuilt[key] === undefined) delete after[key];
  for (const key of NOTE_DERIVED_KEYS) {
    if (note[key] === undefined) delete after[key];
    else after[key] = note[key];
  }
  if (titleNow === note["title"] && folderId === from) after["fileName"] = note["fileName"];
  after["createdAt"] = note["createdAt"];
  if (note["createdBy"] === undefined) delete after["createdBy"];
  else after["createdBy"] = note["createdBy"];
  after["contentUpdatedAt"] = tx.when.at;
  if (tx.when.uid === "") delete after["contentUpdatedBy"];
  else after["contentUpdatedBy"] = tx.when.uid;

  const write: Write = { kind: "note", id, before: note, after };
  if (content !== undefined && wordsChanged) write.body = { content, prior: current };
  const merged = stale || wholeFight || baseDiffered;
  if (stale && baseRecord !== undefined && !wholeFight) write.base = baseRecord;
  const annotations: { merged?: JsonMap; conflict?: { against: number; id: string } } = {};
  if (merged) annotations.merged = save.baseRev !== undefined ? { base: save.baseRev, against: noteRev } : { baseHash: hash, against: noteRev };
  if (fight) annotations.conflict = { against: noteRev, id };
  await land(tx, ctx, [write], {
    own: { kind: "note", id, base: save.baseRev, text: wordsChanged ? (change as unknown as TextEdit) : undefined },
    ...annotations,
  });
}


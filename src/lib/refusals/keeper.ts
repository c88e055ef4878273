// The refusal keeper: for each refusal the device newly keeps, decided once per page life,
// whether to send a file's bytes again, remake a note refused only for its group, keep the
// person's words as a version of the note, put them into Rescued, or leave the refusal kept for
// the sync notices. Nothing is dismissed before its words are stored somewhere.
//
//   new refusal ─► bytes again? ─► handle: group fault, access, remake (group / alone),
//                                   file, folder or action gone, note words ─► rescue
//                                                                      ├─► version (not taken)
//                                                                      └─► Rescued entry, dismissed
//
// Single-threaded: the page's event loop; refusals of one shelf one after another on the shelf
// cache's keeping chain.

import { ChangesMoved, type AppWrite, type GroupMember, type MutateOptions } from "../../../shared/src/engine/device";
import { DiskStale, type Pend } from "../../../shared/src/engine/disk/contract";
import { wellFormedText } from "../../../shared/src/engine/edits";
import type { JsonMap } from "../../../shared/src/engine/model";
import { isDeviceFull, subscribeDeviceFull } from "../deviceFull";
import { tellAccessRefused } from "../localCommit/ports";
import { orderOfMid } from "../localCommit/shelves";
import { RescuedNotWritten, type RescuedEntry, type RescueReason } from "../rescued";
import { shelfCacheBridge, shelfCaches } from "../shelfCache";
import { actionMarkdown, rescuedFolderPath, rescuedMarkdown } from "./markdown";
import { keeperPorts } from "./ports";
import { ACCESS_REFUSALS, actionMade, byUndo, causeOf, commandOf, effectiveReason, isBodySave, noteOf, reasonWord, rescueReasonOf, writtenInEditor } from "./refusal";
import { rescuedPersonOf } from "./rescuedOf";
import { settlingEnter, settlingLeave } from "./settling";
import { registerHintsAgain } from "./typeHints";
import { keptNow, openShelf, ShelfFacts, type OpenShelf } from "./shelfFacts";
import { propertiesWorthKeeping, refusedWordsOf, worthKeeping, type RefusedWords } from "./words";

/** Bytes are sent again at most this many times for one file change; then it stays a refused file. */
export const BYTES_AGAIN_MAX = 3;
const RESCUABLE_EDITS: ReadonlySet<string> = new Set(["note.restoreVersion", "note.keepWords", "note.setProperties"]);

/** An engine error of that class, also when it comes from another copy of the engine's modules (by its name). */
function isError(error: unknown, kind: new (...args: never[]) => Error): boolean {
  return error instanceof kind || (error instanceof Error && error.name === kind.name);
}

/** Dismisses kept refusals (those still kept). */
async function dismissAll(shelf: OpenShelf, ps: readonly Pend[]): Promise<void> {
  for (const p of ps) await shelf.engine.dismiss(p.k);
}

/** The refused changes' times: the entry is written at the latest. */
function latest(ps: readonly Pend[]): number {
  let at = 0;
  for (const p of ps) at = Math.max(at, p.changed ?? p.at);
  return at;
}

/// The ids an entry names, newest first: each refused change's, and after a refused version
/// the change whose words it was keeping (the editor's save), so the editor can tell its own
/// words went to Rescued.
function refusedIds(ps: readonly Pend[]): string[] {
  const ids: string[] = [];
  for (const p of [...ps].sort((a, b) => b.k - a.k)) {
    const kept = p.name === "note.keepWords" ? p.args["from"] : undefined;
    for (const id of typeof kept === "string" ? [p.mid, kept] : [p.mid]) if (!ids.includes(id)) ids.push(id);
  }
  return ids;
}

/** Writes the Rescued record of the words of refused changes (oldest first in `ps`). */
export async function writeRescue(facts: ShelfFacts, itemId: string, words: RefusedWords, reason: RescueReason, ps: readonly Pend[], markdown?: string): Promise<void> {
  const ports = keeperPorts();
  const epitaph = await facts.epitaph(itemId);
  const title = wellFormedText(words.title.trim() !== "" ? words.title.trim() : (epitaph?.lastTitle?.trim() ?? ""));
  const entry: RescuedEntry = {
    person: facts.person ?? rescuedPersonOf(facts.shelfId),
    shelfId: facts.shelfId,
    itemId,
    kind: "note",
    title,
    shelfName: facts.shelfName ?? ports.shelfName(facts.shelfId),
    folderPath: rescuedFolderPath(words.folderId, facts.rows(), epitaph?.lastPath, facts.names()),
    reason,
    at: ps.length === 0 ? ports.now() : latest(ps),
    // Words land well-formed everywhere (a lone surrogate becomes U+FFFD), Rescued included, so
    // a file saved from it is valid UTF-8.
    markdown: wellFormedText(markdown ?? rescuedMarkdown(words, facts.rows(), facts.definition(words.libraryId))),
    from: refusedIds(ps),
  };
  await ports.store.put(entry);
}

/** The note's newest refused version refused for the same reason: a new attempt may grow it. */
function overOf(shelfId: string, noteId: string, reason: string): string | undefined {
  let best: { id: string; at: number } | undefined;
  for (const fork of shelfCaches.forksOf(noteId, shelfId)) {
    if (fork["refused"] !== true || fork["refusedFor"] !== reason) continue;
    const at = typeof fork["at"] === "number" ? fork["at"] : 0;
    if (best === undefined || at > best.at) best = { id: fork.id, at };
  }
  return best?.id;
}

export type VersionOutcome = { status: "kept"; withoutProperties: boolean } | { status: "refused"; reason: string };

/**
 * Keeps the words as a version of the note (`note.keepWords`), retiring the refused changes in
 * the same write so another tab never sees both. Refused "properties_too_large", it is tried once
 * more without properties; changes that moved before they could be retired count as kept.
 */
export async function keepAsVersion(shelf: OpenShelf, words: RefusedWords, reason: string, from: string | undefined, retire: readonly number[], app?: readonly AppWrite[]): Promise<VersionOutcome> {
  const over = overOf(shelf.shelfId, words.noteId, reason);
  const args: JsonMap = { id: words.noteId, title: words.title, content: words.content, reason };
  if (from !== undefined) args["from"] = from;
  if (over !== undefined) args["over"] = over;
  const withProps = words.properties !== undefined && Object.keys(words.properties).length > 0;
  if (withProps) args["properties"] = words.properties as JsonMap[string];
  if (from !== undefined) settlingEnter(shelf.shelfId, from, words.noteId, over !== undefined);
  const release = shelfCacheBridge.holdRefreshes(shelf.device);
  let outcome: VersionOutcome;
  try {
    outcome = await tryVersion(shelf, args, retire, app);
    if (outcome.status === "refused" && outcome.reason === "properties_too_large" && withProps) {
      delete args["properties"];
      outcome = await tryVersion(shelf, args, retire, app);
      if (outcome.status === "kept") outcome = { status: "kept", withoutProperties: true };
    }
  } catch (error) {
    if (from !== undefined) settlingLeave(shelf.shelfId, from);
    throw error;
  } finally {
    await release();
  }
  if (from !== undefined) {
    if (outcome.status === "kept") void shelfCacheBridge.settle(shelf.shelfId).then(() => settlingLeave(shelf.shelfId, from));
    else settlingLeave(shelf.shelfId, from);
  }
  return outcome;
}

async function tryVersion(shelf: OpenShelf, args: JsonMap, retire: readonly number[], app?: readonly AppWrite[]): Promise<VersionOutcome> {
  try {
    const options: MutateOptions = { retire };
    if (app !== undefined && app.length > 0) options.app = app;
    const out = await shelf.engine.mutate("note.keepWords", args, {}, options);
    if (out.status === "refused") {
      if (out.mid !== "") await shelf.engine.dismiss(orderOfMid(out.mid));
      return { status: "refused", reason: out.reason };
    }
    if (out.status === "unchanged") for (const k of retire) await shelf.engine.dismiss(k);
    return { status: "kept", withoutProperties: false };
  } catch (error) {
    if (isError(error, ChangesMoved)) return { status: "kept", withoutProperties: false };
    throw error;
  }
}

/** Whether a change carries a title the person typed. */
export function typedTitle(p: Pend): boolean {
  if (p.name === "note.create") return writtenInEditor(p);
  return p.name === "note.rename" && commandOf(p) === "editor.save" && causeOf(p) === undefined;
}

/** Rescues the words of a refused change (and the later refusals of its note). */
async function rescue(facts: ShelfFacts, p: Pend, forced: boolean): Promise<void> {
  const shelf = facts.shelf;
  const noteId = noteOf(p);
  if (noteId === undefined) return;
  const refused = facts.refused();
  const later = facts.laterOf(p, noteId);
  const written = writtenInEditor(p) || later.some(writtenInEditor);
  const word = effectiveReason(p, refused);
  const creation = p.name === "note.create";
  if (creation && word === "deleted" && !written && later.length === 0) return;
  const rescuable = (word === "deleted" || (ACCESS_REFUSALS.has(word) && p.name === "note.setProperties")) && causeOf(p) === undefined && (isBodySave(p) || RESCUABLE_EDITS.has(p.name)) && !byUndo(p);
  if (!rescuable && !forced && !written && later.length === 0) return;
  const words = refusedWordsOf(noteId, p, later, creation ? undefined : await facts.noteNow(noteId));
  const definition = facts.definition(words.libraryId);
  const all = [p, ...later];
  if (!worthKeeping(words, definition, all.some(typedTitle))) {
    if (!written && (forced || creation || word !== "deleted")) return;
    await dismissAll(shelf, all);
    return;
  }
  const gone = new Set<string>();
  if (await facts.noteGone(noteId)) gone.add(noteId);
  let reason = rescueReasonOf(word, creation, noteId, words.folderId, facts.reasonFacts(gone));
  let retired = false;
  if (reason === "not_taken" && p.name !== "note.keepWords") {
    const version = await keepAsVersion(
      shelf,
      words,
      word,
      p.mid,
      all.map((q) => q.k),
    );
    if (version.status === "kept") {
      // A version kept without its properties loses their text: the whole words go to Rescued too.
      if (!version.withoutProperties || !propertiesWorthKeeping(words.properties, definition)) return;
      retired = true;
    } else reason = rescueReasonOf(reasonWord(version.reason), false, noteId, words.folderId, facts.reasonFacts(gone));
  }
  await writeRescue(facts, noteId, words, reason, all);
  if (!retired) await dismissAll(shelf, all);
}

/** Later changes of the note that a remake folds in: kept refusals and unfinished pending changes without a cause. */
function foldable(facts: ShelfFacts, p: Pend, noteId: string): { refused: Pend[]; pending: Pend[] } {
  const refused = facts.laterOf(p, noteId).filter((q) => causeOf(q) === undefined && (p.atomic === undefined || q.atomic?.id !== p.atomic.id));
  const pending = facts.shelf.engine.pending().filter((q) => q.k > p.k && q.state !== "done" && causeOf(q) === undefined && noteOf(q) === noteId);
  return { refused, pending };
}

function createArgs(p: Pend, words: RefusedWords): JsonMap {
  const args: JsonMap = { id: words.noteId, title: words.title, content: words.content, folderId: words.folderId };
  if (words.properties !== undefined) args["properties"] = words.properties as JsonMap[string];
  if (words.libraryId !== undefined) args["libraryId"] = words.libraryId;
  if (words.heldFrontmatter !== undefined) args["heldFrontmatter"] = words.heldFrontmatter;
  if (p.args["libraryRevs"] !== undefined) args["libraryRevs"] = p.args["libraryRevs"];
  return args;
}

/** Remakes a refused creation alone, its later changes folded in; answers whether it was remade. */
async function remakeAlone(facts: ShelfFacts, p: Pend, needsLater: boolean): Promise<boolean> {
  const shelf = facts.shelf;
  const noteId = noteOf(p);
  if (noteId === undefined) return false;
  const { refused, pending } = foldable(facts, p, noteId);
  const later = [...refused, ...pending].sort((a, b) => a.k - b.k);
  if (needsLater && later.length === 0) return false;
  if (pending.some((q) => q.state !== "unsent")) return false;
  const words = refusedWordsOf(noteId, p, later, undefined);
  const local: JsonMap = { remadeRunNote: true };
  if (writtenInEditor(p) || later.length > 0) local["writtenIn"] = true;
  const stamps: JsonMap = {};
  const cause = causeOf(p);
  if (cause !== undefined) stamps["cause"] = cause as JsonMap[string];
  return remade(shelf, async () => {
    const out = await shelf.engine.mutate("note.create", createArgs(p, words), stamps, { retire: [p.k, ...later.map((q) => q.k)], local });
    return out.status !== "refused" ? [] : out.mid === "" ? [""] : [out.mid];
  });
}

/**
 * Runs a remake with the shelf's refreshes held (no screen sees the refused and the remade change
 * together); the write answers the ids of the changes it had refused (dismissed: a refused remake
 * counts as a failure), and changes that moved before they could be retired fail it too.
 */
async function remade(shelf: OpenShelf, write: () => Promise<string[]>): Promise<boolean> {
  const release = shelfCacheBridge.holdRefreshes(shelf.device);
  try {
    const refused = await write();
    for (const mid of refused) if (mid !== "") await shelf.engine.dismiss(orderOfMid(mid));
    return refused.length === 0;
  } catch (error) {
    if (isError(error, ChangesMoved)) return false;
    throw error;
  } finally {
    await release();
  }
}

/** Remakes a whole atomic group whose every member is kept refused; answers whether it was remade. */
async function remakeGroup(facts: ShelfFacts, p: Pend): Promise<boolean> {
  const shelf = facts.shelf;
  const group = p.atomic;
  if (group === undefined) return false;
  const members = facts.refused().filter((q) => q.atomic?.id === group.id);
  if (members.length !== group.of) return false;
  members.sort((a, b) => (a.atomic?.index ?? 0) - (b.atomic?.index ?? 0));
  const retire: number[] = [];
  const out: GroupMember[] = [];
  for (const m of members) {
    retire.push(m.k);
    const local: JsonMap = { ...(m.local ?? {}), remadeRunNote: true };
    delete local["groupFault"];
    const stamps: JsonMap = { ...(m.stamps ?? {}) };
    if (m.text !== undefined) {
      if (writtenInEditor(m)) local["writtenIn"] = true;
      out.push({ text: { kind: m.text.kind, id: m.text.id, field: m.text.field, words: m.text.mine }, args: m.args, stamps, local });
      continue;
    }
    const noteId = noteOf(m);
    if (m.name === "note.create" && noteId !== undefined) {
      const later = facts.laterOf(m, noteId).filter((q) => q.atomic?.id !== group.id && causeOf(q) === undefined);
      for (const q of later) retire.push(q.k);
      if (writtenInEditor(m) || later.length > 0) local["writtenIn"] = true;
      out.push({ name: m.name, args: createArgs(m, refusedWordsOf(noteId, m, later, undefined)), stamps, local });
      continue;
    }
    out.push({ name: m.name, args: m.args, stamps, local });
  }
  return remade(shelf, async () => {
    const answer = await shelf.engine.mutateGroup(out, { retire });
    return answer.status !== "refused" ? [] : answer.mids.length === 0 ? [""] : answer.mids;
  });
}

/** An action made in a folder deleted for good: its readable form rescued as a note. */
async function rescueAction(facts: ShelfFacts, p: Pend): Promise<void> {
  const id = typeof p.args["id"] === "string" ? p.args["id"] : undefined;
  if (id === undefined) return;
  const folderId = typeof p.args["folderId"] === "string" ? p.args["folderId"] : null;
  const name = typeof p.args["name"] === "string" ? p.args["name"] : "";
  const reason = rescueReasonOf("deleted", true, undefined, folderId, facts.reasonFacts(new Set()));
  const words: RefusedWords = { noteId: id, title: name, content: "", folderId };
  await writeRescue(facts, id, words, reason, [p], actionMarkdown({ name: p.args["name"], rank: p.args["rank"], steps: p.args["steps"] }));
  await facts.shelf.engine.dismiss(p.k);
}

const CREATIONS_IN_FOLDER: ReadonlySet<string> = new Set(["note.create", "file.create", "action.create"]);

/** Handles one kept refusal (nothing when it is no longer kept); `depth` bounds nested folder handling. */
async function handle(facts: ShelfFacts, p0: Pend, depth = 0): Promise<{ remade: boolean }> {
  const shelf = facts.shelf;
  const p = await keptNow(shelf.engine, p0.k);
  if (p === undefined) return { remade: false };
  const word = reasonWord(p.reason);
  // A member refused for its own reason tells the members refused only for its sake.
  if (p.atomic !== undefined && word !== "atomic") {
    for (const q of facts.refused()) if (q.k !== p.k && q.atomic?.id === p.atomic.id && reasonWord(q.reason) === "atomic") await shelf.engine.setLocal(q.k, { groupFault: p.reason ?? word });
  }
  if (ACCESS_REFUSALS.has(word)) {
    tellAccessRefused(shelf.shelfId, word);
    void keeperPorts()
      .rereadShelves()
      .catch(() => undefined);
  }
  const remadeBefore = p.local?.["remadeRunNote"] === true;
  if (p.name === "note.create" && p.atomic !== undefined && (word === "atomic" || word === "too_large") && !remadeBefore) {
    if (p.local?.["groupKind"] === "whole") {
      if (await remakeGroup(facts, p)) return { remade: true };
      await rescue(facts, p, true);
      return { remade: false };
    }
    if (await remakeAlone(facts, p, false)) return { remade: true };
  }
  if (p.name === "note.create" && actionMade(p) && !remadeBefore) {
    if (await remakeAlone(facts, p, true)) return { remade: true };
    const noteId = noteOf(p);
    if (noteId !== undefined && facts.laterOf(p, noteId).length > 0) await rescue(facts, p, true);
    return { remade: false };
  }
  if (p.name === "file.create" || p.name === "file.setBytes") {
    const id = typeof p.args["id"] === "string" ? p.args["id"] : undefined;
    if (id !== undefined) await keeperPorts().dropUpload(shelf.shelfId, id, typeof p.args["sha256"] === "string" ? p.args["sha256"] : undefined);
    return { remade: false };
  }
  if ((p.name === "folder.create" || p.name === "action.create") && word === "deleted" && causeOf(p) === undefined && !byUndo(p)) {
    if (p.name === "action.create") {
      await rescueAction(facts, p);
      return { remade: false };
    }
    const folderId = p.args["id"];
    if (depth < 256)
      for (const q of facts.refused()) {
        const inside = (q.name === "folder.create" && q.args["parentId"] === folderId) || (CREATIONS_IN_FOLDER.has(q.name) && q.args["folderId"] === folderId);
        if (inside && q.k !== p.k) await keepOne(facts, q, depth + 1);
      }
    await shelf.engine.dismiss(p.k);
    return { remade: false };
  }
  if (p.name === "settings.propertyTypes" && p.local?.["generated"] === true) {
    // The page's own registration, written beside a change: it carries no words, and its hints
    // are registered again from the notes that still carry them (after handling). Nobody else
    // would let it go: the sync notices show only what a person did.
    await shelf.engine.dismiss(p.k);
    return { remade: false };
  }
  const noteId = noteOf(p);
  if (noteId === undefined) return { remade: false };
  const earlier = facts.refused().filter((q) => q.k < p.k && q.name === "note.create" && noteOf(q) === noteId);
  if (earlier.some((q) => actionMade(q) && q.local?.["remadeRunNote"] !== true)) return { remade: false };
  for (const q of earlier) if (writtenInEditor(q) || facts.laterOf(q, noteId).length > 0) await handle(facts, q, depth + 1);
  if ((await keptNow(shelf.engine, p.k)) !== undefined) await rescue(facts, p, false);
  return { remade: false };
}

/** Algorithm of one new refusal: bytes sent again, else handled, then undo and type hints told. */
async function keepOne(facts: ShelfFacts, p: Pend, depth = 0): Promise<void> {
  const shelf = facts.shelf;
  const ports = keeperPorts();
  const word = reasonWord(p.reason);
  const fileId = typeof p.args["id"] === "string" ? p.args["id"] : undefined;
  const sha = typeof p.args["sha256"] === "string" ? p.args["sha256"] : undefined;
  const tries = typeof p.local?.["bytesSent"] === "number" ? p.local["bytesSent"] : 0;
  if ((p.name === "file.create" || p.name === "file.setBytes") && word === "no_bytes" && sha !== undefined && fileId !== undefined && tries < BYTES_AGAIN_MAX) {
    let sent = false;
    try {
      sent = await ports.sendBytesAgain(shelf.shelfId, fileId, sha);
    } catch {
      sent = false;
    }
    if (sent) {
      const local: JsonMap = { ...(p.local ?? {}), bytesSent: tries + 1 };
      try {
        const out = await shelf.engine.mutate(p.name, p.args, p.stamps ?? {}, { retire: [p.k], local, hold: [{ kind: "file", id: fileId }] });
        if (out.status === "applied") return;
        if (out.status === "refused" && out.mid !== "") await shelf.engine.dismiss(orderOfMid(out.mid));
      } catch (error) {
        if (isError(error, ChangesMoved)) return;
        throw error;
      }
    }
  }
  const { remade } = await handle(facts, p, depth);
  const still = await keptNow(shelf.engine, p.k);
  if (!(remade && still === undefined)) ports.revisitHistory(shelf.shelfId, p.mid, p.reason ?? "");
  await registerHintsAgain(shelf, p);
  await ports.afterKept(shelf.shelfId, p);
}

/** Retry timing per shelf after a keeping failed with room on the device: 2 s, doubling to 5 min. */
const RETRY_FIRST_MS = 2_000;
const RETRY_MAX_MS = 300_000;
const retries = new Map<string, { delay: number; timer: ReturnType<typeof setTimeout> | undefined }>();
const waitingForRoom = new Set<string>();

function offerAgainLater(shelfId: string): void {
  if (isDeviceFull()) {
    if (waitingForRoom.has(shelfId)) return;
    waitingForRoom.add(shelfId);
    const stop = subscribeDeviceFull(() => {
      stop();
      waitingForRoom.delete(shelfId);
      void shelfCacheBridge.refresh(shelfId);
    });
    return;
  }
  const slot = retries.get(shelfId) ?? { delay: RETRY_FIRST_MS / 2, timer: undefined };
  if (slot.timer !== undefined) return;
  slot.delay = Math.min(RETRY_MAX_MS, slot.delay * 2);
  slot.timer = setTimeout(() => {
    slot.timer = undefined;
    void shelfCacheBridge.refresh(shelfId);
  }, slot.delay);
  (slot.timer as { unref?: () => void }).unref?.();
  retries.set(shelfId, slot);
}

function keptWell(shelfId: string): void {
  const slot = retries.get(shelfId);
  if (slot === undefined || slot.timer !== undefined) return;
  retries.delete(shelfId);
}

/** Another tab wrote first: the keeping runs again after catching up, at most this many times in all. */
export const STALE_TRIES = 8;

/** Keeps one refusal, again after catching up when another tab wrote first (each step re-reads what is still kept). */
async function keptOnce(facts: ShelfFacts, p: Pend): Promise<void> {
  for (let tries = 1; ; tries++) {
    try {
      await keepOne(facts, p);
      return;
    } catch (error) {
      if (!isError(error, DiskStale) || tries >= STALE_TRIES) throw error;
      await keptNow(facts.shelf.engine, p.k);
    }
  }
}

/// The keeper the shelf cache offers new refusals to: answers the mutation ids it kept (handled,
/// whether dismissed or left kept on purpose); the others are offered again.
export async function keepRefusals(shelfId: string, fresh: readonly Pend[]): Promise<readonly string[]> {
  const shelf = openShelf(shelfId);
  if (shelf === undefined) return [];
  const facts = new ShelfFacts(shelf);
  const kept: string[] = [];
  let failed = false;
  for (const p of [...fresh].sort((a, b) => a.k - b.k)) {
    try {
      await keptOnce(facts, p);
      kept.push(p.mid);
    } catch (error) {
      failed = true;
      console.error("[engine] a refusal could not be kept", error instanceof RescuedNotWritten ? { deviceFull: error.deviceFull, cause: error.cause } : error);
    }
  }
  if (failed) offerAgainLater(shelfId);
  else keptWell(shelfId);
  return kept;
}

/// Binds the keeper to the page's shelf cache.
export function installRefusalKeeper(): void {
  shelfCacheBridge.setKeeper(keepRefusals);
}

// Type hints after a refusal: the free-form property names a refused change carried, which the
// shelf's type hints still lack, are registered again from notes that still carry them, one
// generated `settings.propertyTypes` per note, until no name is left. Only the shelf's owner
// registers hints.
//
// Single-threaded: the page's event loop; runs on the keeping chain of the shelf.

import type { Pend } from "../../../shared/src/engine/disk/contract";
import type { JsonMap } from "../../../shared/src/engine/model";
import { isPlainMap } from "../../../shared/src/engine/own";
import { readPropertyTypes } from "../../../shared/src/notesApp/args";
import { SETTINGS_ID } from "../../../shared/src/records";
import { standingOf } from "../localCommit/ports";
import { registrationsOf } from "../localCommit/propertyTypes";
import { orderOfMid } from "../localCommit/shelves";
import { shelfCacheBridge, shelfCaches } from "../shelfCache";
import { isBodySave, noteOf } from "./refusal";
import type { OpenShelf } from "./shelfFacts";

const CARRIERS: ReadonlySet<string> = new Set(["note.create", "note.setProperties", "note.keepWords"]);

/** The property names a refused change carried. */
export function namesCarried(p: Pend): string[] {
  if (p.name === "settings.propertyTypes") {
    const ops = p.args["operations"];
    if (!Array.isArray(ops)) return [];
    return ops.filter((op): op is Record<string, unknown> => isPlainMap(op) && op["op"] === "register" && typeof op["name"] === "string").map((op) => op["name"] as string);
  }
  if (!CARRIERS.has(p.name) && !isBodySave(p)) return [];
  const out = new Set<string>();
  for (const key of ["properties", "sets"]) {
    const map = p.args[key];
    if (isPlainMap(map)) for (const name of Object.keys(map)) out.add(name);
  }
  return [...out];
}

function libraryOf(shelfId: string, libraryId: unknown): unknown {
  if (typeof libraryId !== "string") return undefined;
  const folder = shelfCaches.row("folder", libraryId, shelfId);
  return folder === null || folder.deleted === true ? undefined : folder["library"];
}

/** Registers again the hints a refused change carried that the shelf still lacks. */
export async function registerHintsAgain(shelf: OpenShelf, p: Pend): Promise<void> {
  const { shelfId, engine } = shelf;
  if (standingOf(shelfId).role !== "owner") return;
  const known = new Set(Object.keys(readPropertyTypes(shelfCaches.row("settings", SETTINGS_ID, shelfId)?.["propertyTypes"])));
  const wanted = new Set(namesCarried(p).filter((name) => !known.has(name)));
  if (wanted.size === 0) return;
  const candidates = isPlainMap(p.args["propertyTypeCandidates"]) ? (p.args["propertyTypeCandidates"] as Record<string, unknown>) : {};
  // First the notes of unsent, unheld changes in queue order (a note with a held change waits), then the other live notes by id.
  const pending = engine.pending().filter((q) => q.state === "unsent");
  const held = new Set(pending.filter((q) => (q.held?.length ?? 0) > 0).map(noteOf));
  const order: string[] = [];
  for (const q of pending) {
    const note = noteOf(q);
    if (note !== undefined && !held.has(note) && !order.includes(note)) order.push(note);
  }
  const rest = shelfCaches
    .live("note", shelfId)
    .map((n) => n.id)
    .filter((id) => !order.includes(id) && !held.has(id))
    .sort();
  for (const noteId of [...order, ...rest]) {
    if (wanted.size === 0) return;
    const note = shelfCaches.row("note", noteId, shelfId);
    if (note === null || note.deleted === true || !isPlainMap(note["properties"])) continue;
    const props = note["properties"] as Record<string, unknown>;
    const carried: Record<string, unknown> = {};
    for (const name of Object.keys(props)) if (wanted.has(name)) carried[name] = props[name];
    if (Object.keys(carried).length === 0) continue;
    const operations = registrationsOf([{ noteId, before: undefined, after: { ...note, properties: carried }, libraryAfter: libraryOf(shelfId, note["libraryId"]), libraryLeft: undefined }], known, candidates);
    if (operations.length === 0) continue;
    const release = shelfCacheBridge.holdRefreshes(shelf.device);
    try {
      const out = await engine.mutate("settings.propertyTypes", { operations: operations as unknown as JsonMap[string] }, {}, { local: { generated: true } });
      if (out.status === "refused") {
        if (out.mid !== "") await engine.dismiss(orderOfMid(out.mid));
        return;
      }
    } finally {
      await release();
    }
    for (const op of operations) {
      wanted.delete(op.name);
      known.add(op.name);
    }
  }
}

// Relation repair: a two-way relation keeps both sides in step when it is changed, but a note
// changed before the mirror existed, or on a device that did not know it, can leave a note of
// the mirror library without the links that point at it. Repair adds them back.
//
// The repair plans in rounds of at most 500 notes and stops for good (until asked again) when a
// round adds no link, and after one round more than the missing notes divided by 500: a write
// the service refuses leaves its links missing, and repairing "until nothing is missing" would
// then never end. It only repairs libraries whose mirror library the person may change, so a
// reader never writes (and never sees a refusal for it).
//
// Pure planning over the shelf's records; the runner is driven by the caller's scheduling.

import { isPlainMap } from "../../../../shared/src/engine/own";
import { pairedMirror, readRelationLinks, relationLinksForIds, relationSide, type RelationSide } from "../../../../shared/src/library/relations";
import { definitionOfText } from "../../../../shared/src/notesApp/mutators/common";
import type { CacheRow } from "../../../lib/shelfCache";
import { FolderChains } from "./chains";

export const REPAIR_ROUND_MAX = 500;

/// What repair reads of a shelf.
export interface RepairRead {
  readonly folders: Readonly<Record<string, CacheRow>>;
  readonly notes: Readonly<Record<string, CacheRow>>;
  /// Whether the person may change notes in this folder.
  mayChange(folderId: string): boolean;
}

/// One note's mirror property to set: the links it should hold.
export interface RepairWrite {
  readonly noteId: string;
  readonly propertyId: string;
  readonly baseRev: number;
  readonly links: readonly string[];
}

function definitionOf(folder: CacheRow | undefined): ReturnType<typeof definitionOfText> | undefined {
  const text = folder?.["library"];
  return typeof text === "string" && text.trim() !== "" ? definitionOfText(text) : undefined;
}

function liveNotesOf(read: RepairRead, chains: FolderChains, libraryId: string): CacheRow[] {
  const out: CacheRow[] = [];
  for (const id of Object.keys(read.notes)) {
    const note = read.notes[id] as CacheRow;
    if (note.deleted !== true && note["folderId"] === libraryId && !chains.ofRecord(note).trashed) out.push(note);
  }
  return out;
}

function linksOf(note: CacheRow, key: string): string[] {
  const props = note["properties"];
  return isPlainMap(props) && Object.prototype.hasOwnProperty.call(props, key) ? readRelationLinks(props[key]).ids : [];
}

/// The mirrored sides of a library's relation properties: each side with its mirror, the other
/// way too when the mirror is a different property.
export function mirroredSides(read: RepairRead, libraryId: string): { side: RelationSide; mirror: RelationSide }[] {
  const definition = definitionOf(read.folders[libraryId]);
  if (definition === undefined) return [];
  const out: { side: RelationSide; mirror: RelationSide }[] = [];
  for (const key of Object.keys(definition.properties)) {
    const side = relationSide(definition, key, libraryId);
    if (side === null || side.relation.mirrorKey === undefined) continue;
    const mirror = pairedMirror(side, definitionOf(read.folders[side.relation.libraryId]));
    if (mirror === null) continue;
    out.push({ side, mirror });
    if (mirror.key !== side.key || mirror.libraryId !== side.libraryId) out.push({ side: mirror, mirror: side });
  }
  return out;
}

/// Every write that would put back missing mirror links of a library, by note.
export function missingMirrorLinks(read: RepairRead, libraryId: string): RepairWrite[] {
  const chains = new FolderChains(read.folders);
  const writes = new Map<string, { noteId: string; propertyId: string; baseRev: number; links: string[] }>();
  for (const { side, mirror } of mirroredSides(read, libraryId)) {
    // Only where the person may change the mirror's notes: a reader never writes.
    if (!read.mayChange(mirror.libraryId)) continue;
    const targets = new Map(liveNotesOf(read, chains, mirror.libraryId).map((n) => [n.id, n]));
    const linkedBy = new Map<string, string[]>();
    for (const note of liveNotesOf(read, chains, side.libraryId)) {
      for (const target of linksOf(note, side.key)) {
        if (!targets.has(target)) continue;
        let list = linkedBy.get(target);
        if (list === undefined) linkedBy.set(target, (list = []));
        list.push(note.id);
      }
    }
    const multi = mirror.relation.multi !== false;
    for (const [targetId, linking] of linkedBy) {
      const target = targets.get(targetId) as CacheRow;
      const key = targetId + "\0" + mirror.key;
      const had = writes.get(key)?.links.map((l) => l.slice(2, -2)) ?? linksOf(target, mirror.key);
      const missing = linking.filter((id) => !had.includes(id)).sort();
      if (missing.length === 0) continue;
      let ids: string[];
      if (multi) ids = [...had, ...missing];
      // A single-valued mirror is filled only when empty, with the smallest linking id.
      else if (had.length === 0) ids = [missing[0] as string];
      else continue;
      writes.set(key, { noteId: targetId, propertyId: mirror.key, baseRev: target.rev, links: relationLinksForIds(ids) });
    }
  }
  return [...writes.values()].sort((a, b) => (a.noteId < b.noteId ? -1 : a.noteId > b.noteId ? 1 : a.propertyId < b.propertyId ? -1 : 1));
}

/// How a repair of one library ran.
export interface RepairOutcome {
  readonly rounds: number;
  /// Why it stopped: nothing missing, a round that added nothing, or the bound.
  readonly ended: "complete" | "stalled" | "bound";
  readonly written: number;
}

/// Repairs one library in rounds: `read` gives the shelf as it stands before each round,
/// `write` commits a round's writes (its refusals ignored), `yieldTurn` lets the page breathe
/// between rounds.
export async function repairLibrary(
  libraryId: string,
  read: () => RepairRead,
  write: (writes: readonly RepairWrite[]) => Promise<void>,
  yieldTurn: () => Promise<void> = () => new Promise((done) => setTimeout(done, 0)),
): Promise<RepairOutcome> {
  let missing = missingMirrorLinks(read(), libraryId);
  const bound = Math.floor(missing.length / REPAIR_ROUND_MAX) + 1;
  let rounds = 0;
  let written = 0;
  while (missing.length > 0) {
    if (rounds >= bound) return { rounds, ended: "bound", written };
    const round = missing.slice(0, REPAIR_ROUND_MAX);
    rounds++;
    try {
      await write(round);
      written += round.length;
    } catch {
      // A failed round is one that added nothing.
    }
    await yieldTurn();
    const next = missingMirrorLinks(read(), libraryId);
    if (next.length >= missing.length) return { rounds, ended: "stalled", written };
    missing = next;
  }
  return { rounds, ended: "complete", written };
}

/// The libraries with mirrored relation properties.
export function librariesToRepair(read: RepairRead): string[] {
  return Object.keys(read.folders)
    .filter((id) => read.folders[id]?.deleted !== true && mirroredSides(read, id).length > 0)
    .sort();
}

// Which of a note's refused writing is still being kept and which now stands as refused
// versions: the editor shows its "refused" state from it. The settling map (refused change ->
// note, while its words are being kept as a version) lives here, per shelf, for the page's life.
//
// Single-threaded: the page's event loop.

import type { Pend } from "../../../shared/src/engine/disk/contract";
import { shelfCaches } from "../shelfCache";
import { openShelfOf } from "../localCommit/shelves";
import { noteOf } from "./refusal";

const settling = new Map<string, Map<string, string>>();

function shelfMap(shelfId: string): Map<string, string> {
  let map = settling.get(shelfId);
  if (map === undefined) settling.set(shelfId, (map = new Map()));
  return map;
}

/** A refused change whose words are being kept as a version of the note; a new attempt over a refused version drops the note's other entries. */
export function settlingEnter(shelfId: string, mid: string, noteId: string, over: boolean): void {
  const map = shelfMap(shelfId);
  if (over) for (const [id, note] of [...map]) if (note === noteId) map.delete(id);
  map.set(mid, noteId);
  bump(shelfId);
}

export function settlingLeave(shelfId: string, mid: string): void {
  if (settling.get(shelfId)?.delete(mid) === true) bump(shelfId);
}

/** For tests: the map of a shelf. */
export function settlingOf(shelfId: string): ReadonlyMap<string, string> {
  return settling.get(shelfId) ?? new Map();
}

const versions = new Map<string, number>();
function bump(shelfId: string): void {
  versions.set(shelfId, (versions.get(shelfId) ?? 0) + 1);
}

interface Index {
  refusedMap: ReadonlyMap<number, Pend>;
  size: number;
  cacheVersion: number;
  settlingVersion: number;
  byNote: Map<string, string[]>;
}

const indexes = new Map<string, Index>();

/** The device's kept refusals by note, made again only when the refusals or the cache moved. */
function indexOf(shelfId: string): Map<string, string[]> {
  const engine = openShelfOf(shelfId)?.engine;
  if (engine === undefined) return new Map();
  const map = engine.refusedMap;
  const cacheVersion = shelfCaches.version(shelfId);
  const settlingVersion = versions.get(shelfId) ?? 0;
  const known = indexes.get(shelfId);
  if (known !== undefined && known.refusedMap === map && known.size === map.size && known.cacheVersion === cacheVersion && known.settlingVersion === settlingVersion) return known.byNote;
  const byNote = new Map<string, string[]>();
  for (const p of map.values()) {
    const note = noteOf(p);
    if (note === undefined) continue;
    const list = byNote.get(note);
    if (list === undefined) byNote.set(note, [p.mid]);
    else list.push(p.mid);
  }
  indexes.set(shelfId, { refusedMap: map, size: map.size, cacheVersion, settlingVersion, byNote });
  return byNote;
}

export interface RefusedWriting {
  /** The note's changes still kept as refusals, or being kept as a version. */
  settling: string[];
  /** Refused changes whose words now stand as refused versions of the note. */
  kept: string[];
}

/** The note's refused writing on this device. */
export function refusedWritingOf(shelfId: string, noteId: string): RefusedWriting {
  const kept: string[] = [];
  for (const fork of shelfCaches.forksOf(noteId, shelfId)) {
    if (fork["refused"] === true && typeof fork["refusedChange"] === "string") kept.push(fork["refusedChange"]);
  }
  // A version the press already shows still counts as settling until the cache has settled after it.
  const out = new Set<string>(indexOf(shelfId).get(noteId) ?? []);
  for (const [mid, note] of settling.get(shelfId) ?? []) if (note === noteId) out.add(mid);
  return { settling: [...out], kept };
}

// Every row keeps, per field and per map key ("field.key"), the log sequence number of the
// entry that last changed it, so that a change made over an older base can tell which fields
// another writer changed meanwhile. Names the row no longer holds are kept up to a weight;
// the rest fold into one floor. A folded name reads as changed at the floor: a later
// comparison may see a fight where there was none, but never misses one.
//
// Pure; callable from any thread.

import { jsonStringBytes } from "./jsonBytes";
import { dictionaryMap, hasOwnKey, putOwn } from "./own";

/** The reserved name of the newest seq among folded names; never a field name of a row. */
export const FREV_FLOOR = "$floor";
/** Bytes of revisions kept for names the row no longer holds. */
export const FREV_GONE_MAX_BYTES = 16_384;

export type Frev = Record<string, number>;

/** Names past which a copy of the revisions is made a dictionary (few names copy faster as they are). */
const FEW_NAMES = 12;

/**
 * A copy of the revisions to write names into. Revisions of map keys ("properties.Status") come
 * in as many orders as rows have keys: past a few names, or when map keys are about to be
 * written (`forKeys`), the copy is a dictionary (see `dictionaryMap`), since a spread would
 * give a fresh hidden class again.
 */
export function frevCopy(frev: Readonly<Frev> | undefined, forKeys = false): Frev {
  if (frev === undefined) return forKeys ? dictionaryMap() : {};
  const names = Object.keys(frev);
  if (!forKeys && names.length <= FEW_NAMES) return { ...frev };
  const out = dictionaryMap<number>();
  for (const name of names) putOwn(out, name, frev[name] as number);
  return out;
}

// "field.key" names, made once: a change to many rows' maps names the same few keys again and
// again, and a name built anew is a fresh string to flatten and hash each time it is written.
const MAP_KEY_NAMES_KEPT = 4_096;
const mapKeyNames = new Map<string, Map<string, string>>();
let mapKeyNamesHeld = 0;

/** The revision name of a key of a map field: "field.key". */
export function mapKeyName(field: string, key: string): string {
  let names = mapKeyNames.get(field);
  if (names === undefined) mapKeyNames.set(field, (names = new Map()));
  let name = names.get(key);
  if (name === undefined) {
    name = field + "." + key;
    if (mapKeyNamesHeld >= MAP_KEY_NAMES_KEPT) {
      mapKeyNames.clear();
      mapKeyNamesHeld = 0;
      mapKeyNames.set(field, (names = new Map()));
    }
    names.set(key, name);
    mapKeyNamesHeld++;
  }
  return name;
}

function definedOwn(map: object, key: string): boolean {
  return hasOwnKey(map, key) && (map as Record<string, unknown>)[key] !== undefined;
}

/** The seq at which a name last changed: its own, else the floor, else 0. */
export function revOf(frev: Readonly<Frev> | undefined, name: string): number {
  if (frev === undefined) return 0;
  if (hasOwnKey(frev, name)) return frev[name] as number;
  if (hasOwnKey(frev, FREV_FLOOR)) return frev[FREV_FLOOR] as number;
  return 0;
}

/** Whether the values hold the name: a field, or "field.key" for a key of a map field. */
export function holdsName(values: Readonly<Record<string, unknown>>, name: string): boolean {
  if (definedOwn(values, name)) return true;
  for (let dot = name.indexOf("."); dot >= 0; dot = name.indexOf(".", dot + 1)) {
    const field = name.slice(0, dot);
    if (!hasOwnKey(values, field)) continue;
    const map = values[field];
    if (typeof map === "object" && map !== null && !Array.isArray(map) && definedOwn(map, name.slice(dot + 1))) return true;
  }
  return false;
}

/**
 * Folds the revisions of names the values no longer hold once they weigh more than
 * FREV_GONE_MAX_BYTES: the newest stay, the others go and the floor rises to the newest of
 * them. Names `never` answers true for (a kind's derived fields) are never folded. Answers
 * the same map when nothing folds.
 */
export function foldRevs(values: Readonly<Record<string, unknown>>, frev: Readonly<Frev>, never: (name: string) => boolean = () => false): Frev {
  const weigh = (name: string): number => jsonStringBytes(name) + String(frev[name]).length + 2;
  // Most rows weigh far less than the cap with every name counted: the names gone are among
  // them, so there is nothing to fold without asking the values which names they hold. Bounded
  // by length alone: a UTF-16 unit writes at most 6 bytes of JSON, and a number at most 25
  // characters, with 4 more for the quotes and separators a name is weighed with.
  const names = Object.keys(frev);
  let units = 0;
  for (const name of names) units += name.length;
  if (6 * units + 30 * names.length <= FREV_GONE_MAX_BYTES) return frev;
  let gone = Object.keys(frev).filter((name) => name !== FREV_FLOOR && !holdsName(values, name));
  const total = (names: readonly string[]): number => names.reduce((sum, name) => sum + weigh(name), 0);
  if (total(gone) <= FREV_GONE_MAX_BYTES) return frev;
  gone = gone.filter((name) => !never(name));
  if (total(gone) <= FREV_GONE_MAX_BYTES) return frev;

  gone.sort((x, y) => (frev[y] as number) - (frev[x] as number) || (x < y ? -1 : x > y ? 1 : 0));
  const dropped = new Set<string>();
  let floor = hasOwnKey(frev, FREV_FLOOR) ? (frev[FREV_FLOOR] as number) : 0;
  let kept = 0;
  for (const name of gone) {
    const w = weigh(name);
    if (dropped.size === 0 && kept + w <= FREV_GONE_MAX_BYTES) {
      kept += w;
    } else {
      dropped.add(name);
      floor = Math.max(floor, frev[name] as number);
    }
  }
  const out = dictionaryMap<number>();
  for (const name of Object.keys(frev)) {
    if (dropped.has(name) || name === FREV_FLOOR) continue;
    putOwn(out, name, frev[name] as number);
  }
  out[FREV_FLOOR] = floor;
  return out;
}

// The person's marks: bookmarks, tabs, what was opened, each surface's filter and sort, and a
// few small settings. They live as rows of the person's own shelf, one row per mark key, so a
// newer mark of a key replaces the older one wherever it lands. Everything here reads outside
// data (rows from the wire, arguments from a page) and trusts none of it.
//
// Pure; callable from any thread.

import type { JsonMap, Row } from "../engine/model";
import { hasOwnKey, isPlainMap } from "../engine/own";

export const MIN_RECENT_COUNT = 1;
export const MAX_RECENT_COUNT = 20;
export const DEFAULT_RECENT_COUNT = 5;
/** How far ahead of the judging clock a mark may be dated before it is dated now. */
export const MARKS_CLOCK_SKEW_MS = 300_000;
export const MARK_ID_MAX_CHARS = 128;

export const PERSON_SHELF_PREFIX = "USER#";

/** The words a marks change is refused with. */
export const MARK_REFUSALS = Object.freeze({
  invalid: "invalid",
  gone: "gone",
  changed: "changed",
  superseded: "superseded",
  notYours: "not_yours",
  purgeOnly: "purge_only",
} as const);

export const MARK_TARGET_KINDS = Object.freeze(["note", "view", "folder", "file", "action"] as const);
export type MarkTargetKind = (typeof MARK_TARGET_KINDS)[number];

export const SETTING_NAMES = Object.freeze(["recentCount", "weekStart", "askBeforeTrash"] as const);
export type SettingName = (typeof SETTING_NAMES)[number];

/** The families whose marks name one target, and so go when the target is forgotten. */
export const TARGET_FAMILIES = Object.freeze(["open", "bookmark", "tab"] as const);

export const SORT_KEYS = Object.freeze(["created", "modified", "title"] as const);
export type SortKey = (typeof SORT_KEYS)[number];

export interface SettingMark {
  family: "setting";
  name: SettingName;
  at: number;
  value: number;
}

export interface SurfaceSort {
  key: SortKey;
  dir: "asc" | "desc";
}

export interface SurfaceMark {
  family: "surface";
  shelfId: string;
  /** A folder id or the name of a surface. */
  surface: string;
  at: number;
  filterId: string | null;
  sort: SurfaceSort | null;
}

export interface OpenMark {
  family: "open";
  shelfId: string;
  kind: MarkTargetKind;
  id: string;
  at: number;
}

export interface RankedMark {
  family: "bookmark" | "tab";
  shelfId: string;
  kind: MarkTargetKind;
  id: string;
  at: number;
  rank: number | null;
  operationId: string;
  /** The operation the mark expects its key to hold: null for none; absent when unconditional. */
  expectedOperationId?: string | null;
}

export type Mark = SettingMark | SurfaceMark | OpenMark | RankedMark;
export type MarkFamily = Mark["family"];

export interface MarkTarget {
  kind: MarkTargetKind;
  id: string;
}

export function isRankedFamily(family: unknown): family is RankedMark["family"] {
  return family === "bookmark" || family === "tab";
}

export function isPersonShelf(shelfId: unknown): boolean {
  return typeof shelfId === "string" && shelfId.length > PERSON_SHELF_PREFIX.length && shelfId.startsWith(PERSON_SHELF_PREFIX);
}

/** A text trimmed, 1 to 128 characters (code points) long; null for anything else. */
export function markId(value: unknown): string | null {
  if (typeof value !== "string") return null;
  const trimmed = value.trim();
  if (trimmed === "") return null;
  if (trimmed.length > MARK_ID_MAX_CHARS) {
    // Counted in code points: a character outside the basic plane is one character, not two.
    let n = 0;
    for (const _ of trimmed) if (++n > MARK_ID_MAX_CHARS) return null;
  }
  return trimmed;
}

export function isMarkTargetKind(value: unknown): value is MarkTargetKind {
  return typeof value === "string" && (MARK_TARGET_KINDS as readonly string[]).includes(value);
}

/** A target {kind, id} as sent; null when the kind is unknown or the id is no mark id. */
export function parseTarget(value: unknown): MarkTarget | null {
  if (!isPlainMap(value)) return null;
  const kind = field(value, "kind");
  const id = markId(field(value, "id"));
  return isMarkTargetKind(kind) && id !== null ? { kind, id } : null;
}

function field(map: Readonly<Record<string, unknown>>, name: string): unknown {
  return hasOwnKey(map, name) ? map[name] : undefined;
}

/** A loose time read against `now`: not finite, negative or too far ahead reads as now; floored. */
function looseAt(value: unknown, now: number): number {
  if (typeof value !== "number" || !Number.isFinite(value) || value < 0 || value > now + MARKS_CLOCK_SKEW_MS) return Math.floor(now);
  return Math.floor(value);
}

function settingValue(name: SettingName, value: unknown): number | null {
  if (name === "recentCount") {
    if (value === undefined) return DEFAULT_RECENT_COUNT;
    if (typeof value !== "number" || !Number.isFinite(value)) return null;
    return Math.min(MAX_RECENT_COUNT, Math.max(MIN_RECENT_COUNT, Math.floor(value)));
  }
  return value === 0 || value === 1 ? value : null;
}

function parseSort(value: unknown): SurfaceSort | null | undefined {
  if (value === undefined || value === null) return null;
  if (!isPlainMap(value)) return undefined;
  const key = field(value, "key");
  const dir = field(value, "dir");
  if (typeof key !== "string" || !(SORT_KEYS as readonly string[]).includes(key)) return undefined;
  if (dir !== "asc" && dir !== "desc") return undefined;
  return { key: key as SortKey, dir };
}

/**
 * A mark from outside data, read against the clock `now`; null when it does not parse. Loose
 * times are repaired; a ranked mark's time must already be a safe whole number, since its
 * order against other devices' marks of the key is what decides between them.
 */
export function parseMark(raw: unknown, now: number): Mark | null {
  if (!isPlainMap(raw)) return null;
  const family = field(raw, "family");
  if (family === "setting") {
    const name = field(raw, "name");
    if (typeof name !== "string" || !(SETTING_NAMES as readonly string[]).includes(name)) return null;
    const value = settingValue(name as SettingName, field(raw, "value"));
    if (value === null) return null;
    return { family, name: name as SettingName, at: looseAt(field(raw, "at"), now), value };
  }
  const shelfId = markId(field(raw, "shelfId"));
  if (shelfId === null) return null;
  if (family === "surface") {
    const surface = markId(field(raw, "surface"));
    const rawFilter = field(raw, "filterId");
    const filterId = rawFilter === undefined || rawFilter === null ? null : markId(rawFilter);
    const sort = parseSort(field(raw, "sort"));
    if (surface === null || (filterId === null && rawFilter !== undefined && rawFilter !== null) || sort === undefined) return null;
    return { family, shelfId, surface, at: looseAt(field(raw, "at"), now), filterId, sort };
  }
  const kind = field(raw, "kind");
  const id = markId(field(raw, "id"));
  if (!isMarkTargetKind(kind) || id === null) return null;
  if (family === "open") return { family, shelfId, kind, id, at: looseAt(field(raw, "at"), now) };
  if (!isRankedFamily(family)) return null;
  const at = field(raw, "at");
  if (typeof at !== "number" || !Number.isSafeInteger(at) || at < 0) return null;
  const rawRank = field(raw, "rank");
  if (rawRank !== undefined && rawRank !== null && (typeof rawRank !== "number" || !Number.isFinite(rawRank))) return null;
  const operationId = markId(field(raw, "operationId"));
  if (operationId === null) return null;
  const mark: RankedMark = { family, shelfId, kind, id, at, rank: typeof rawRank === "number" ? rawRank : null, operationId };
  if (hasOwnKey(raw, "expectedOperationId")) {
    const rawExpected = field(raw, "expectedOperationId");
    if (rawExpected === null) mark.expectedOperationId = null;
    else {
      const expected = markId(rawExpected);
      if (expected === null || expected === operationId) return null;
      mark.expectedOperationId = expected;
    }
  }
  return mark;
}

export function surfaceMarkKey(shelfId: string, surface: string): string {
  return "surface:" + shelfId + ":" + surface;
}

export function markKeyOf(family: string, shelfId: string, kind: string, id: string): string {
  return family + ":" + shelfId + ":" + kind + ":" + id;
}

export function markKey(mark: Mark): string {
  switch (mark.family) {
    case "setting":
      return "setting:" + mark.name;
    case "surface":
      return surfaceMarkKey(mark.shelfId, mark.surface);
    default:
      return markKeyOf(mark.family, mark.shelfId, mark.kind, mark.id);
  }
}

/** Every key of a mark naming the target: its open, bookmark and tab marks, and a folder's surface. */
export function markKeysNaming(shelfId: string, target: MarkTarget): string[] {
  const keys = TARGET_FAMILIES.map((family) => markKeyOf(family, shelfId, target.kind, target.id));
  if (target.kind === "folder") keys.push(surfaceMarkKey(shelfId, target.id));
  return keys;
}

export const MARK_KIND = "mark";
export const SETTING_KIND = "setting";
export const SHELF_INDEX = "shelf";

export interface MarkRow {
  kind: typeof MARK_KIND | typeof SETTING_KIND;
  id: string;
  values: JsonMap;
}

/** The values a mark is stored as: its family's fields; a ranked mark's condition is not kept. */
export function valuesOfMark(mark: Mark): JsonMap {
  switch (mark.family) {
    case "setting":
      return { family: mark.family, name: mark.name, at: mark.at, value: mark.value };
    case "surface":
      return { family: mark.family, shelfId: mark.shelfId, surface: mark.surface, at: mark.at, filterId: mark.filterId, sort: mark.sort === null ? null : { key: mark.sort.key, dir: mark.sort.dir } };
    case "open":
      return { family: mark.family, shelfId: mark.shelfId, kind: mark.kind, id: mark.id, at: mark.at };
    default:
      return { family: mark.family, shelfId: mark.shelfId, kind: mark.kind, id: mark.id, at: mark.at, rank: mark.rank, operationId: mark.operationId };
  }
}

export function markRowOf(mark: Mark): MarkRow {
  return { kind: mark.family === "setting" ? SETTING_KIND : MARK_KIND, id: markKey(mark), values: valuesOfMark(mark) };
}

/** The clock stored marks are read against: far enough ahead that no stored time is repaired. */
const READ_CLOCK = Number.MAX_SAFE_INTEGER;

/** The mark a row holds; null when its values do not parse or their key is not the row's id. */
export function markOfRow(row: Pick<Row, "id" | "values"> | undefined): Mark | null {
  if (row === undefined || !isPlainMap(row.values)) return null;
  const mark = parseMark(row.values, READ_CLOCK);
  if (mark === null || markKey(mark) !== row.id) return null;
  if (isRankedFamily(mark.family)) delete (mark as RankedMark).expectedOperationId;
  return mark;
}

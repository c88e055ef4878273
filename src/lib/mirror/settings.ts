// The mirror settings: one local-storage record, shelf id -> the shelf's folder under the mirror
// root and what is under way for it. The page and the mirror loop share it, so every read takes
// what is stored now; unreadable content counts as empty, and an entry that does not parse is
// dropped rather than guessed at.

export const MIRROR_SETTINGS_KEY = "tesselgrove-markdown-mirror";

export interface MirrorErase {
  /// Paths (inside the folder) the person agreed to delete for good.
  readonly deleteForGood: readonly string[];
}

export interface MirrorEntry {
  readonly folder: string;
  /// Present while the folder is being erased.
  readonly erase?: MirrorErase;
  /// A shelf id the folder is being handed to.
  readonly movingTo?: string;
  readonly renaming?: boolean;
  /// Shelf ids whose staged entries still need renaming to this shelf.
  readonly formerly?: readonly string[];
}

export type MirrorSettings = Readonly<Record<string, MirrorEntry>>;

export interface TextStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function texts(value: unknown): string[] | undefined {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : undefined;
}

function entryOf(value: unknown): MirrorEntry | undefined {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return undefined;
  const v = value as Record<string, unknown>;
  if (typeof v.folder !== "string" || v.folder === "") return undefined;
  const entry: { -readonly [K in keyof MirrorEntry]: MirrorEntry[K] } = { folder: v.folder };
  if (v.erase !== undefined && v.erase !== null && v.erase !== false) {
    const forGood = typeof v.erase === "object" ? texts((v.erase as Record<string, unknown>).deleteForGood) : undefined;
    entry.erase = { deleteForGood: forGood ?? [] };
  }
  if (typeof v.movingTo === "string" && v.movingTo !== "") entry.movingTo = v.movingTo;
  if (v.renaming === true) entry.renaming = true;
  const formerly = texts(v.formerly);
  if (formerly && formerly.length > 0) entry.formerly = formerly;
  return entry;
}

/// The stored settings; a missing, unreadable or foreign record is empty.
export function readMirrorSettings(store: TextStore | undefined): MirrorSettings {
  let parsed: unknown;
  try {
    const text = store?.getItem(MIRROR_SETTINGS_KEY);
    if (text == null) return {};
    parsed = JSON.parse(text);
  } catch {
    return {};
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return {};
  const out: Record<string, MirrorEntry> = Object.create(null) as Record<string, MirrorEntry>;
  for (const [id, value] of Object.entries(parsed)) {
    const entry = entryOf(value);
    if (entry) out[id] = entry;
  }
  return out;
}

/// Stores the settings; answers whether the store took them.
export function writeMirrorSettings(store: TextStore | undefined, settings: MirrorSettings): boolean {
  try {
    if (!store) return false;
    store.setItem(MIRROR_SETTINGS_KEY, JSON.stringify(settings));
    return true;
  } catch {
    return false;
  }
}

/// A shelf is mirrored when it has an entry that is not being erased.
export function isMirrored(settings: MirrorSettings, shelfId: string): boolean {
  const entry = Object.prototype.hasOwnProperty.call(settings, shelfId) ? settings[shelfId] : undefined;
  return entry !== undefined && entry.erase === undefined;
}

export function entryFor(settings: MirrorSettings, shelfId: string): MirrorEntry | undefined {
  return Object.prototype.hasOwnProperty.call(settings, shelfId) ? settings[shelfId] : undefined;
}

export function anyMirrored(settings: MirrorSettings): boolean {
  return Object.keys(settings).some((id) => isMirrored(settings, id));
}

// Path builders and readers: every component addresses a shelf's records only through these,
// so a path's shape is decided in one place.

export type RecordKind = "note" | "file" | "action" | "folder" | "view" | "library";

export interface ShelfPlace {
  shelfId: string;
  /// "folders" is the folder list ("/folder" with no id).
  kind: RecordKind | "folders" | "rescued" | "home" | "other";
  id?: string;
}

const SEGMENT_KIND: Readonly<Record<string, RecordKind>> = Object.freeze(
  Object.assign(Object.create(null) as Record<string, RecordKind>, {
    note: "note",
    file: "file",
    action: "action",
    folder: "folder",
    view: "view",
    lib: "library",
  }),
);

const KIND_SEGMENT: Readonly<Record<RecordKind, string>> = {
  note: "note",
  file: "file",
  action: "action",
  folder: "folder",
  view: "view",
  library: "lib",
};

export const SHELF_HOME_TAIL = "/folder/all-notes";
export const ALL_NOTES_FOLDER = "all-notes";

function shelfPath(shelfId: string | null | undefined, tail: string): string {
  if (!shelfId) return "/";
  return `/s/${encodeURIComponent(shelfId)}${tail}`;
}

function segment(id: string): string {
  return encodeURIComponent(id);
}

export function shelfHomePath(shelfId?: string | null): string {
  return shelfPath(shelfId, SHELF_HOME_TAIL);
}

export function folderListPath(shelfId?: string | null): string {
  return shelfPath(shelfId, "/folder");
}

export function recordPath(kind: RecordKind, id: string, shelfId?: string | null): string {
  return shelfPath(shelfId, `/${KIND_SEGMENT[kind]}/${segment(id)}`);
}

export const notePath = (id: string, shelfId?: string | null) => recordPath("note", id, shelfId);
export const filePath = (id: string, shelfId?: string | null) => recordPath("file", id, shelfId);
export const actionPath = (id: string, shelfId?: string | null) => recordPath("action", id, shelfId);
export const folderPath = (id: string, shelfId?: string | null) => recordPath("folder", id, shelfId);
export const libraryPath = (id: string, shelfId?: string | null) => recordPath("library", id, shelfId);

export function viewPath(id: string, shelfId?: string | null, options: { settings?: boolean } = {}): string {
  const path = recordPath("view", id, shelfId);
  return options.settings && path !== "/" ? `${path}?settings=view` : path;
}

export function newNotePath(
  id: string,
  shelfId?: string | null,
  options: { folder?: string | null; from?: string | null } = {},
): string {
  const path = notePath(id, shelfId);
  if (path === "/") return path;
  const query = new URLSearchParams({ proto: "true" });
  if (options.folder) query.set("folder", options.folder);
  if (options.from) query.set("from", options.from);
  return `${path}?${query.toString()}`;
}

export function rescuedPath(entryId?: string | null, shelfId?: string | null): string {
  const tail = entryId ? `/rescued/${encodeURIComponent(entryId)}` : "/rescued";
  return shelfId ? shelfPath(shelfId, tail) : tail;
}

function decode(part: string): string | undefined {
  try {
    return decodeURIComponent(part);
  } catch {
    return undefined;
  }
}

/// Reads a path back: the shelf it is inside and the record it opens; nothing outside a shelf.
export function readShelfPath(pathname: string): ShelfPlace | undefined {
  const parts = pathname.split("?")[0]!.split("/");
  if (parts[0] !== "" || parts[1] !== "s" || !parts[2]) return undefined;
  const shelfId = decode(parts[2]);
  if (!shelfId) return undefined;
  const rest = parts.slice(3).filter((part, index, all) => part !== "" || index < all.length - 1);
  const head = rest[0];
  if (head === undefined || head === "") return { shelfId, kind: "home" };
  const second = rest[1] === undefined || rest[1] === "" ? undefined : decode(rest[1]);
  if (head === "rescued") return second === undefined ? { shelfId, kind: "rescued" } : { shelfId, kind: "rescued", id: second };
  const kind = SEGMENT_KIND[head];
  if (!kind) return { shelfId, kind: "other" };
  if (second === undefined) return kind === "folder" ? { shelfId, kind: "folders" } : { shelfId, kind: "other" };
  if (kind === "folder" && second === ALL_NOTES_FOLDER && rest.length === 2) return { shelfId, kind: "home", id: second };
  return { shelfId, kind, id: second };
}

/// The shelf a path is inside, or null.
export function shelfOfPath(pathname: string): string | null {
  return readShelfPath(pathname)?.shelfId ?? null;
}

/// Whether a path is the shelf's home: "/" or the shelf's all-notes folder, with or without a
/// trailing slash.
export function isShelfHomePath(pathname: string, shelfId?: string | null): boolean {
  if (pathname === "/") return true;
  const place = readShelfPath(pathname);
  if (!place || place.kind !== "home" || place.id !== ALL_NOTES_FOLDER) return false;
  return shelfId == null || place.shelfId === shelfId;
}

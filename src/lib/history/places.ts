// Where a change was made, as the undo history keys it: "shelf" for the shelf pane, or a page
// place read from the route inside a shelf ("note:<id>", "file:<id>", "action:<id>",
// "folder:<id>", "library:<id>", or "view:<id>" while the view is not known).
//
// Pure; callable from any thread.

export const SHELF_PLACE = "shelf";

const PAGE_KINDS: Readonly<Record<string, string>> = Object.freeze(
  Object.assign(Object.create(null) as Record<string, string>, { note: "note", file: "file", action: "action", folder: "folder" }),
);

function decoded(segment: string): string | undefined {
  try {
    return decodeURIComponent(segment);
  } catch {
    return undefined;
  }
}

/**
 * The page place of a route inside a shelf, with the shelf's id; undefined for any other route.
 * `libraryOfView` answers a known view's library id.
 */
export function pagePlaceOf(path: string, libraryOfView: (viewId: string) => string | undefined = () => undefined): { shelfId: string; place: string } | undefined {
  const bare = path.split(/[?#]/, 1)[0] ?? "";
  const parts = bare.split("/");
  if (parts[0] !== "" || parts[1] !== "s" || parts[2] === undefined || parts[2] === "") return undefined;
  const shelfId = decoded(parts[2]);
  const segment = parts[3];
  const rawId = parts[4];
  if (shelfId === undefined || segment === undefined) return undefined;
  const id = rawId === undefined ? undefined : decoded(rawId);
  if (rawId !== undefined && (id === undefined || id === "")) return undefined;
  const kind = PAGE_KINDS[segment];
  if (kind !== undefined) {
    if (id === undefined) return kind === "folder" ? { shelfId, place: "folder:" } : undefined;
    return { shelfId, place: kind + ":" + id };
  }
  if (id === undefined) return undefined;
  if (segment === "lib") return { shelfId, place: "library:" + id };
  if (segment === "view") {
    const library = libraryOfView(id);
    return { shelfId, place: library !== undefined ? "library:" + library : "view:" + id };
  }
  return undefined;
}

// The route table as data: every path the page answers, the screen behind it and how it is
// matched. Screens register by id; a route whose screen is not built yet shows an empty main
// region. The React side turns this table into the router's routes.

export type ScreenId =
  | "login"
  | "signup"
  | "signupName"
  | "signedInPopup"
  | "appSignedIn"
  | "forgotPassword"
  | "logout"
  | "welcome"
  | "home"
  | "deleteAccount"
  | "markdownMirror"
  | "rescued"
  | "shelf";

export interface RouteEntry {
  readonly path: string;
  readonly screen: ScreenId;
}

export const ROUTES: readonly RouteEntry[] = Object.freeze([
  { path: "/login", screen: "login" },
  { path: "/signup", screen: "signup" },
  { path: "/signup/name", screen: "signupName" },
  { path: "/signed-in", screen: "signedInPopup" },
  { path: "/app/signed-in", screen: "appSignedIn" },
  { path: "/forgot-password", screen: "forgotPassword" },
  { path: "/logout", screen: "logout" },
  { path: "/welcome", screen: "welcome" },
  { path: "/", screen: "home" },
  { path: "/delete-account", screen: "deleteAccount" },
  { path: "/markdown-mirror", screen: "markdownMirror" },
  { path: "/rescued", screen: "rescued" },
  { path: "/rescued/:entryId", screen: "rescued" },
  { path: "/s/:shelfId/*", screen: "shelf" },
]);

/// The kinds of record a path inside a shelf can open, by the first segment after the shelf.
export const SHELF_CHILD_PATHS: readonly string[] = Object.freeze([
  "note/:id",
  "file/:fileId",
  "action/:actionId",
  "view/:viewId",
  "lib/:libId",
  "folder/:folderId",
  "folder",
  "rescued",
  "rescued/:entryId",
]);

/// The tail a shelf's bare path is replaced with.
export const SHELF_INDEX_TAIL = "folder/all-notes";

/// Query parameters that open things over a route.
export const OVERLAY_QUERIES = Object.freeze({
  openDeleteAccount: ["open", "delete-account"],
  openMarkdownMirror: ["open", "markdown-mirror"],
  viewSettings: ["settings", "view"],
  shelfSettings: ["settings", "shelf"],
} as const);

/// Reads "active" ids: comma-separated, empty and repeated ones dropped, first order kept.
export function readActiveIds(search: string): string[] {
  const raw = new URLSearchParams(search).get("active") ?? "";
  const seen = new Set<string>();
  for (const part of raw.split(",")) {
    const id = part.trim();
    if (id) seen.add(id);
  }
  return Array.from(seen);
}

// How the tree orders records: notes and files by the pane's sort, folders by name ignoring
// case, actions and views by rank then name. One collator for the page, made once: making a
// collator is dear, and every comparison through the same one agrees.
//
// Pure; callable from any thread.

import type { CacheRow } from "../../../lib/shelfCache";
import type { SortKey } from "./types";

export const TITLE_COLLATOR = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function num(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

function byId(a: CacheRow, b: CacheRow): number {
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

/// The title a note or file shows: blank titles read "Untitled".
export function displayTitle(record: CacheRow | undefined): string {
  const title = text(record?.["title"]).trim();
  return title === "" ? "Untitled" : title;
}

/// The name a folder shows: blank names read "Untitled".
export function displayName(record: CacheRow | undefined, blank = "Untitled"): string {
  const name = text(record?.["name"]).trim();
  return name === "" ? blank : name;
}

export type Order = (a: CacheRow, b: CacheRow) => number;

/// The order of notes and files. `as` gives the record an alias sorts as.
export function titledOrder(key: SortKey, descending: boolean, as: (row: CacheRow) => CacheRow): Order {
  const sign = descending ? -1 : 1;
  if (key === "title") return (a, b) => sign * (TITLE_COLLATOR.compare(text(as(a)["title"]), text(as(b)["title"])) || byId(a, b));
  const field = key === "created" ? "createdAt" : "updatedAt";
  return (a, b) => sign * (num(as(a)[field]) - num(as(b)[field]) || byId(a, b));
}

export function folderOrder(as: (row: CacheRow) => CacheRow): Order {
  return (a, b) => TITLE_COLLATOR.compare(text(as(a)["name"]), text(as(b)["name"])) || byId(a, b);
}

export function rankOrder(as: (row: CacheRow) => CacheRow): Order {
  return (a, b) => num(as(a)["rank"]) - num(as(b)["rank"]) || TITLE_COLLATOR.compare(text(as(a)["name"]), text(as(b)["name"])) || byId(a, b);
}

/// Newest first by the last change.
export const newestFirst: Order = (a, b) => num(b["updatedAt"]) - num(a["updatedAt"]) || byId(a, b);

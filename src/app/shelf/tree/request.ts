// Reading a tree request from a screen: only the shapes the tree knows pass, anything else is
// "bad_args". Member reads are own-only, so "__proto__" or "constructor" in a request is data.
//
// Pure; callable from any thread.

import { isPlainMap } from "../../../../shared/src/engine/own";
import type { SortKey, TreeFilter, TreeRequest } from "./types";

function own(map: Record<string, unknown>, key: string): unknown {
  return Object.prototype.hasOwnProperty.call(map, key) ? map[key] : undefined;
}

function strings(value: unknown): string[] | undefined {
  if (value === undefined) return [];
  if (!Array.isArray(value) || !value.every((v) => typeof v === "string")) return undefined;
  return value as string[];
}

const SORT_KEYS: readonly SortKey[] = ["title", "created", "modified"];

function filterOf(value: unknown): TreeFilter | null | undefined | false {
  if (value === undefined || value === null) return null;
  if (!isPlainMap(value)) return false;
  const rules = own(value, "rules");
  const name = own(value, "name");
  if (name !== undefined && typeof name !== "string") return false;
  if (!Array.isArray(rules)) return false;
  const out: { kind: "title"; text: string }[] = [];
  for (const rule of rules) {
    if (!isPlainMap(rule) || own(rule, "kind") !== "title" || typeof own(rule, "text") !== "string") return false;
    out.push({ kind: "title", text: own(rule, "text") as string });
  }
  return { ...(name === undefined ? {} : { name }), rules: out };
}

/// The request, or undefined when it is not one.
export function readTreeRequest(raw: unknown): TreeRequest | undefined {
  if (raw === undefined) return { openKeys: [], expandedLibraryIds: [], showArchived: false };
  if (!isPlainMap(raw)) return undefined;
  const openKeys = strings(own(raw, "openKeys"));
  const expandedLibraryIds = strings(own(raw, "expandedLibraryIds"));
  const showArchived = own(raw, "showArchived") ?? false;
  const recentCount = own(raw, "recentCount");
  const rescuedCount = own(raw, "rescuedCount") ?? 0;
  const filter = filterOf(own(raw, "filter"));
  const sortRaw = own(raw, "sort");
  if (openKeys === undefined || expandedLibraryIds === undefined || typeof showArchived !== "boolean" || filter === false) return undefined;
  if (recentCount !== undefined && (typeof recentCount !== "number" || !Number.isFinite(recentCount))) return undefined;
  if (typeof rescuedCount !== "number" || !Number.isFinite(rescuedCount) || rescuedCount < 0) return undefined;
  let sort: TreeRequest["sort"];
  if (sortRaw !== undefined) {
    if (!isPlainMap(sortRaw)) return undefined;
    const key = own(sortRaw, "key");
    const descending = own(sortRaw, "descending") ?? false;
    if (!SORT_KEYS.includes(key as SortKey) || typeof descending !== "boolean") return undefined;
    sort = { key: key as SortKey, descending };
  }
  return {
    openKeys,
    expandedLibraryIds,
    showArchived,
    ...(recentCount === undefined ? {} : { recentCount }),
    ...(filter === null || filter === undefined ? {} : { filter }),
    ...(sort === undefined ? {} : { sort }),
    rescuedCount,
  };
}

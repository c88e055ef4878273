// Joining a pending body save with a newer save of the same note: the newer arguments win, and
// property sets and deletes of both are combined so that neither save's property change is lost
// (also when only the earlier save carried any: the newer one typed words, it did not undo them).
//
// Pure; callable from any thread.

import type { JsonMap } from "../engine/model";
import { hasOwnKey, isPlainMap, putOwn } from "../engine/own";

export function joinTextArgs(earlier: JsonMap, later: JsonMap): JsonMap {
  const out: JsonMap = { ...later };
  const laterSets = isPlainMap(later["sets"]) ? later["sets"] : undefined;
  const laterDeletes = Array.isArray(later["deletes"]) ? (later["deletes"] as unknown[]).filter((k): k is string => typeof k === "string") : undefined;
  const earlierSets = isPlainMap(earlier["sets"]) ? earlier["sets"] : {};
  const earlierDeletes = Array.isArray(earlier["deletes"]) ? (earlier["deletes"] as unknown[]).filter((k): k is string => typeof k === "string") : [];
  if (laterSets === undefined && laterDeletes === undefined && Object.keys(earlierSets).length === 0 && earlierDeletes.length === 0) return out;
  const newerDeletes = laterDeletes ?? [];
  const newerSets = laterSets ?? {};
  const sets: Record<string, unknown> = {};
  for (const key of Object.keys(earlierSets)) if (!newerDeletes.includes(key)) putOwn(sets, key, earlierSets[key]);
  for (const key of Object.keys(newerSets)) putOwn(sets, key, newerSets[key]);
  const deletes: string[] = [];
  for (const key of [...earlierDeletes.filter((k) => !hasOwnKey(newerSets, k)), ...newerDeletes]) if (!deletes.includes(key)) deletes.push(key);
  if (Object.keys(sets).length > 0) out["sets"] = sets;
  else delete out["sets"];
  if (deletes.length > 0) out["deletes"] = deletes;
  else delete out["deletes"];
  return out;
}

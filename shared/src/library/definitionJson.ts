// The quick reader of a stored definition text, for mutators that only look at its maps.
// A text nested past the argument depth reads as no definition: the writers and comparers
// that follow recurse, and such nesting would overflow their stack.
//
// Pure; callable from any thread.

import { ARGS_DEPTH_MAX, deeperThan } from "../engine/jsonDepth";
import { hasOwnKey, isPlainMap, putOwn } from "../engine/own";

/** A JSON object text parsed, when it is one and no deeper than the argument depth; else null. */
export function parseJsonObjectText(raw: unknown): Record<string, unknown> | null {
  if (typeof raw !== "string") return null;
  const trimmed = raw.trim();
  if (!trimmed.startsWith("{")) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(trimmed);
  } catch {
    return null;
  }
  if (!isPlainMap(parsed) || deeperThan(parsed, ARGS_DEPTH_MAX)) return null;
  return parsed;
}

/** The definition's object with `properties` forced to a map; null for anything else. */
export function parseDefinitionJson(raw: unknown): Record<string, unknown> | null {
  const parsed = parseJsonObjectText(raw);
  if (parsed === null) return null;
  if (!isPlainMap(hasOwnKey(parsed, "properties") ? parsed["properties"] : undefined)) putOwn(parsed, "properties", {});
  return parsed;
}

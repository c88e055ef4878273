// The parts of a value that two changes can change apart. Two devices that changed different
// parts of one field (different keys of a view's configuration, different links of a relation)
// did not fight, so neither change needs to be recorded as displacing the other.
//
// Pure; callable from any thread.

import { canonicalJson } from "../../canonicalJson";
import { parseDefinitionJson, parseJsonObjectText } from "../../library/definitionJson";
import { readRelationLinks } from "../../library/relations";
import { parseSpreadConfigLoose, spreadGuardView } from "../../merge/spread";

/** Leaf path -> the leaf's canonical JSON. */
export type Leaves = Map<string, string>;

/** Bound on the leaves one value is split into; past it the value is one part. */
const LEAVES_MAX = 10_000;

/** Each leaf path of a JSON object (keys JSON-quoted, each followed by "."), mapped to its canonical JSON. */
export function leavesOf(value: unknown): Leaves {
  const out: Leaves = new Map();
  const walk = (at: unknown, path: string): void => {
    if (typeof at === "object" && at !== null && !Array.isArray(at) && out.size < LEAVES_MAX) {
      const keys = Object.keys(at);
      if (keys.length > 0) {
        for (const key of keys) {
          const item = (at as Record<string, unknown>)[key];
          if (item !== undefined) walk(item, path + JSON.stringify(key) + ".");
        }
        return;
      }
    }
    out.set(path, canonicalJson(at));
  };
  if (value !== undefined && value !== null) walk(value, "");
  return out;
}

/** A relation value's parts: its link ids. */
export function linkLeaves(value: unknown): Leaves {
  const out: Leaves = new Map();
  for (const id of readRelationLinks(value).ids) out.set(id, "1");
  return out;
}

/** How a field of a kind is split into parts. */
export function fieldLeaves(kind: string, field: string, value: unknown): Leaves {
  if ((kind === "view" && field === "config") || (kind === "folder" && field === "library")) {
    const parsed = field === "library" ? parseDefinitionJson(value) : parseJsonObjectText(value);
    return parsed === null ? leavesOf(value) : leavesOf(parsed);
  }
  if (kind === "spread" && field === "config") return typeof value === "string" ? leavesOf(spreadGuardView(parseSpreadConfigLoose(value))) : leavesOf(value);
  return leavesOf(value);
}

/**
 * Whether writing `mine` over `theirs` displaces what theirs changed since `base`: some part
 * that theirs changed is written with another value.
 */
export function displaces(base: Leaves, theirs: Leaves, mine: Leaves): boolean {
  for (const [path, value] of theirs) if (base.get(path) !== value && mine.get(path) !== value) return true;
  for (const path of base.keys()) if (!theirs.has(path) && mine.has(path)) return true;
  return false;
}

// Filter rules: a list of rules and groups of rules, at most 32 groups deep. Rules arrive as
// a stored JSON text, so the check walks with its own stack: a hostile nesting is refused
// rather than overflowing the call stack.
//
// Pure; callable from any thread.

import { isPlainMap } from "./engine/own";

export const FILTER_GROUP_DEPTH_MAX = 32;

/** Whether the value is a list of well-formed filter nodes. */
export function validFilterNodes(nodes: unknown): boolean {
  if (!Array.isArray(nodes)) return false;
  const lists: unknown[][] = [nodes];
  const depths: number[] = [0];
  while (lists.length > 0) {
    const list = lists.pop() as unknown[];
    const depth = depths.pop() as number;
    for (const node of list) {
      if (!isPlainMap(node)) return false;
      if (node["type"] === "group") {
        const id = node["id"];
        const rules = node["rules"];
        if (typeof id !== "string" || id === "") return false;
        if (node["match"] !== "all" && node["match"] !== "any") return false;
        if (!Array.isArray(rules) || depth + 1 > FILTER_GROUP_DEPTH_MAX) return false;
        lists.push(rules);
        depths.push(depth + 1);
      } else if (typeof node["property"] !== "string" || typeof node["op"] !== "string" || node["op"] === "") {
        return false;
      }
    }
  }
  return true;
}

/** A filter's rules text read as nodes; null when it is not valid rules. */
export function parseFilterRules(text: unknown): unknown[] | null {
  if (typeof text !== "string") return null;
  let nodes: unknown;
  try {
    nodes = JSON.parse(text);
  } catch {
    return null;
  }
  return validFilterNodes(nodes) ? (nodes as unknown[]) : null;
}

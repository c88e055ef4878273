// Which keys a definition may hold, and which names people may not give a free-form property.
//
// Pure; callable from any thread.

import { isPlainMap } from "../engine/own";
import { isSystemKey } from "./systemFields";

const STABLE_ID = /^p-[a-z0-9_]+-[a-z0-9]{2,12}$/i;
const RESERVED_SUFFIX = /(?:__end|__zone)$/i;

/** A column key minted for a custom column: "p-", a name, "-" and 2 to 12 letters or digits. */
export function isStablePropertyId(key: unknown): boolean {
  return typeof key === "string" && STABLE_ID.test(key);
}

/** Whether a key may stand in a definition's column maps. */
export function isDefinitionKey(key: string): boolean {
  return isSystemKey(key) || isStablePropertyId(key);
}

/** Whether a name ends in the suffix a date's end or zone is written under. */
export function hasReservedSuffix(name: string): boolean {
  return RESERVED_SUFFIX.test(name);
}

/** A name that is never a free-form property name. */
export function isReservedKey(key: string): boolean {
  return isStablePropertyId(key) || hasReservedSuffix(key) || key.startsWith("record.") || key === "__proto__";
}

const TIERS = ["properties", "deletedProperties", "purgedProperties"] as const;

/** The first key of the column maps that no definition may hold; null when none. */
export function strayDefinitionKey(definition: unknown): string | null {
  if (!isPlainMap(definition)) return null;
  for (const tier of TIERS) {
    const map = Object.prototype.hasOwnProperty.call(definition, tier) ? definition[tier] : undefined;
    if (!isPlainMap(map)) continue;
    for (const key of Object.keys(map)) if (!isDefinitionKey(key)) return key;
  }
  return null;
}

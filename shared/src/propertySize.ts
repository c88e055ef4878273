// The caps on property values: one value and the whole map, weighed as the UTF-8 bytes of
// their canonical JSON. A list of links is exempt from the per-value cap, so that a relation
// can hold many notes; a map already over a cap may be saved as long as it does not grow.
//
// Pure; callable from any thread.

import { jsonBytes } from "./engine/jsonBytes";
import { isPlainMap } from "./engine/own";
import { isLinkList } from "./library/relations";

export const PROPERTY_VALUE_MAX_BYTES = 8 * 1024;
export const PROPERTIES_MAX_BYTES = 64 * 1024;

export type PropertySizeProblem = { kind: "value"; key: string; bytes: number } | { kind: "total"; bytes: number };

export function propertyValueBytes(value: unknown): number {
  return jsonBytes(value);
}

function valueOver(value: unknown): number | null {
  if (isLinkList(value)) return null;
  const bytes = jsonBytes(value);
  return bytes > PROPERTY_VALUE_MAX_BYTES ? bytes : null;
}

/** The first size problem of a map: a value over its cap, else the map over its cap; null when none. */
export function propertiesSizeProblem(map: unknown): PropertySizeProblem | null {
  if (!isPlainMap(map)) return null;
  // A map within one value's cap holds no value past it: most maps are weighed once.
  const whole = jsonBytes(map);
  if (whole <= PROPERTY_VALUE_MAX_BYTES) return null;
  for (const key of Object.keys(map)) {
    const bytes = valueOver(map[key]);
    if (bytes !== null) return { kind: "value", key, bytes };
  }
  return whole > PROPERTIES_MAX_BYTES ? { kind: "total", bytes: whole } : null;
}

/** The first size problem of `after` that grew from `before`; null when none. */
export function propertiesGrewTooLarge(before: unknown, after: unknown): PropertySizeProblem | null {
  if (!isPlainMap(after)) return null;
  const prior = isPlainMap(before) ? before : undefined;
  // A map within one value's cap holds no value past it: most maps are weighed once.
  const total = jsonBytes(after);
  if (total <= PROPERTY_VALUE_MAX_BYTES) return null;
  for (const key of Object.keys(after)) {
    const bytes = valueOver(after[key]);
    if (bytes === null) continue;
    const had = prior !== undefined && Object.prototype.hasOwnProperty.call(prior, key) ? prior[key] : undefined;
    if (had === undefined || isLinkList(had) || jsonBytes(had) < bytes) return { kind: "value", key, bytes };
  }
  if (total > PROPERTIES_MAX_BYTES && (prior === undefined || jsonBytes(prior) < total)) return { kind: "total", bytes: total };
  return null;
}

// Frozen answers: what leaves the facade can never be changed by a screen, nor change the
// ports' own state behind the facade.
//
// Pure; callable from any thread.

import { putOwn } from "../../../shared/src/engine/own";

/** Freezes a value and everything it holds, in place. */
export function deepFreeze<T>(value: T): T {
  if (value === null || typeof value !== "object" || Object.isFrozen(value)) return value;
  Object.freeze(value);
  for (const key of Object.keys(value)) deepFreeze((value as Record<string, unknown>)[key]);
  return value;
}

/** A fresh copy of plain data (records and lists), frozen throughout. */
export function frozenCopy<T>(value: T): T {
  return deepFreeze(copyPlain(value)) as T;
}

function copyPlain(value: unknown): unknown {
  if (value === null || typeof value !== "object") return value;
  if (Array.isArray(value)) return value.map(copyPlain);
  const out: Record<string, unknown> = {};
  for (const key of Object.keys(value)) putOwn(out, key, copyPlain((value as Record<string, unknown>)[key]));
  return out;
}

// Argument checks shared by the commands: ids are non-blank strings, and an argument record is a
// plain record whose members are read as its own.
//
// Pure; callable from any thread.

import { isPlainMap } from "../../../../shared/src/engine/own";

export type Args = Record<string, unknown>;

/** The arguments as a plain record, or undefined. */
export function argsOf(raw: unknown): Args | undefined {
  return isPlainMap(raw) ? (raw as Args) : undefined;
}

/** An own member of the arguments. */
export function own(args: Args, key: string): unknown {
  return Object.prototype.hasOwnProperty.call(args, key) ? args[key] : undefined;
}

export function isId(value: unknown): value is string {
  return typeof value === "string" && value.trim() !== "";
}

/** An id, or null for the shelf's root; undefined when neither. */
export function idOrRoot(value: unknown): string | null | undefined {
  if (value === null) return null;
  return isId(value) ? value : undefined;
}

export function optionalString(args: Args, key: string): { ok: boolean; value: string | undefined } {
  const v = own(args, key);
  if (v === undefined) return { ok: true, value: undefined };
  return typeof v === "string" ? { ok: true, value: v } : { ok: false, value: undefined };
}

/** An optional icon: a string, or null to remove it ("" too). */
export function optionalIcon(args: Args): { ok: boolean; value: string | null | undefined } {
  const v = own(args, "icon");
  if (v === undefined) return { ok: true, value: undefined };
  if (v === null) return { ok: true, value: null };
  return typeof v === "string" ? { ok: true, value: v } : { ok: false, value: undefined };
}

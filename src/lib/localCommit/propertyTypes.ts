// Registering the types of new free-form properties: when a person gives a note a property its
// library does not define, the shelf learns a type for that name once, so later notes show it
// alike. The type comes from a library column the note left, else the caller's candidate, else
// what the value looks like.
//
// Pure; callable from any thread.

import { FREEFORM_TYPES, readTypeHint, type FreeformType, type TypeHint } from "../../../shared/src/notesApp/args";
import { isPlainMap } from "../../../shared/src/engine/own";
import { isStoredDate } from "../../../shared/src/propertyValue";

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const URL = /^https?:\/\/\S+$/;

/** The type a value reads as: a date, a checkbox, a number, a list, a link, an e-mail address, else text. */
export function inferPropertyType(value: unknown): FreeformType {
  if (isStoredDate(value)) return "date";
  if (typeof value === "boolean") return "checkbox";
  if (typeof value === "number") return "number";
  if (Array.isArray(value)) return "multiselect";
  if (typeof value === "string") {
    const t = value.trim();
    if (t === "true" || t === "false") return "checkbox";
    if (URL.test(t)) return "url";
    if (EMAIL.test(t)) return "email";
  }
  return "text";
}

/** The hint a value gives: its inferred type, with the list's texts as options. */
export function inferredHint(value: unknown): TypeHint {
  const type = inferPropertyType(value);
  if (type === "multiselect" && Array.isArray(value)) {
    const reading = readTypeHint({ type, options: value.filter((v) => typeof v === "string") });
    if (reading.ok) return reading.hint;
  }
  return { type };
}

/** A library column's type as a free-form hint; undefined when it has none of the nine. */
export function columnHint(column: unknown): TypeHint | undefined {
  if (!isPlainMap(column) || typeof column["type"] !== "string") return undefined;
  const mapped: Record<string, string> = { relation: "multiselect", attachment: "multiselect", serial: "number", user: "email" };
  const type = Object.prototype.hasOwnProperty.call(mapped, column["type"]) ? mapped[column["type"]] : column["type"];
  if (!(FREEFORM_TYPES as readonly string[]).includes(type as string)) return undefined;
  const options = Array.isArray(column["options"]) ? column["options"].map((o) => (isPlainMap(o) && typeof o["name"] === "string" ? o["name"] : o)) : undefined;
  const reading = readTypeHint(options === undefined ? { type } : { type, options });
  return reading.ok ? reading.hint : undefined;
}

/** The columns a library definition defines (every tier), by key. */
export function libraryColumns(definition: unknown): Map<string, unknown> {
  const out = new Map<string, unknown>();
  let parsed: unknown = definition;
  if (typeof definition === "string") {
    try {
      parsed = JSON.parse(definition);
    } catch {
      return out;
    }
  }
  if (!isPlainMap(parsed)) return out;
  for (const tier of ["properties", "deletedProperties", "purgedProperties"]) {
    const cols = parsed[tier];
    if (!isPlainMap(cols)) continue;
    for (const key of Object.keys(cols)) out.set(key, cols[key]);
  }
  return out;
}

export interface Registration {
  op: "register";
  name: string;
  hint: TypeHint;
  noteId: string;
}

export interface NoteWrite {
  noteId: string;
  before: Record<string, unknown> | undefined;
  after: Record<string, unknown>;
  /** The definition of the library the note is in after the change (undefined: none). */
  libraryAfter: unknown;
  /** The definition of the library it left, when it left one. */
  libraryLeft: unknown;
}

/**
 * The registrations a commit's note writes give: each property a live note now holds outside its
 * library's columns, not held before as a free-form one and not yet registered in this commit
 * (nor known to the shelf).
 */
export function registrationsOf(writes: readonly NoteWrite[], known: ReadonlySet<string>, candidates: Readonly<Record<string, unknown>> = {}): Registration[] {
  const out: Registration[] = [];
  const taken = new Set(known);
  for (const w of writes) {
    if (w.after.deleted === true) continue;
    const props = w.after.properties;
    if (!isPlainMap(props)) continue;
    const defined = libraryColumns(w.libraryAfter);
    const beforeProps = isPlainMap(w.before?.properties) ? (w.before?.properties as Record<string, unknown>) : {};
    const beforeDefined = libraryColumns(w.before === undefined ? undefined : w.libraryLeft ?? w.libraryAfter);
    const left = libraryColumns(w.libraryLeft);
    for (const name of Object.keys(props)) {
      if (defined.has(name) || taken.has(name)) continue;
      const hadFree = Object.prototype.hasOwnProperty.call(beforeProps, name) && !beforeDefined.has(name);
      if (hadFree) continue;
      let hint: TypeHint | undefined;
      if (left.has(name)) {
        hint = columnHint(left.get(name));
        if (hint === undefined) continue;
      } else if (Object.prototype.hasOwnProperty.call(candidates, name)) {
        const reading = readTypeHint(candidates[name]);
        hint = reading.ok ? reading.hint : inferredHint(props[name]);
      } else hint = inferredHint(props[name]);
      taken.add(name);
      out.push({ op: "register", name, hint, noteId: w.noteId });
    }
  }
  return out;
}

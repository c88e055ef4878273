// Readers of mutation arguments shared by every mutator: ids, folders, revisions, file bytes,
// property maps, the type hints of free-form properties, and the scalar three-way pick. A
// reader that cannot read its argument throws an `ArgError`; the frame turns it into the
// refusal "bad_args", so a malformed argument never lands and never fails the request.
//
// Pure; callable from any thread.

import { equalValue } from "../canonicalJson";
import { heldFrontmatterProblem } from "../codec/held";
import { isPlainMap, putOwn } from "../engine/own";
import { normalizeFileExt } from "../fileNames";
import { OCTET_STREAM } from "../fileTypes";
import { isPropertyValue } from "../propertyValue";

export const BAD_ARGS = "bad_args";

/** An argument that does not read: its message says which and why; the change is refused "bad_args". */
export class ArgError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "ArgError";
  }
}

/** The longest id an argument may name. */
export const ID_ARG_MAX = 64;
/** Folder ids the shelf's own places use; no folder may be made under them. */
export const RESERVED_FOLDER_IDS: readonly string[] = Object.freeze(["root", "all-notes", "bookmarks", "recent", "trash", "tree"]);
/** Libraries a change may name the shown revision of. */
export const LIBRARY_REVS_MAX = 4;
/** The longest text an action's steps may be. */
export const STEPS_MAX_CHARS = 65_536;

const ID_SHAPE = /^[0-9A-Za-z._:-]{1,64}$/;

/** Whether a value has the shape of an id argument. */
export function isIdArg(value: unknown): value is string {
  return typeof value === "string" && ID_SHAPE.test(value);
}

/** A required id: 1 to 64 of 0-9 A-Z a-z . _ : -. */
export function idArg(value: unknown, name = "id"): string {
  if (typeof value !== "string" || value === "") throw new ArgError(name + " is required");
  if (!ID_SHAPE.test(value)) throw new ArgError(name + " is not an id");
  return value;
}

/** The id of a folder to be made: none of the shelf's own place ids. */
export function newFolderIdArg(value: unknown): string {
  const id = idArg(value);
  if (RESERVED_FOLDER_IDS.includes(id)) throw new ArgError("id is reserved");
  return id;
}

/** A folder: null or undefined is the root. */
export function folderIdArg(value: unknown, name = "folderId"): string | null {
  if (value === null || value === undefined) return null;
  if (typeof value !== "string") throw new ArgError(name + " must be a string or null");
  if (!ID_SHAPE.test(value)) throw new ArgError(name + " is not an id");
  return value;
}

/** A folder a change may leave unnamed: undefined stays undefined. */
export function namedFolderArg(value: unknown, name = "folderId"): string | null | undefined {
  return value === undefined ? undefined : folderIdArg(value, name);
}

/** A revision the device read: a finite number of 0 or more. */
export function revArg(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value) || value < 0) throw new ArgError("baseRev is required");
  return value;
}

/** A library a change asks for: undefined keeps the existing one, null clears it. */
export function resolveLibraryId(raw: unknown, existing: string | undefined): string | undefined {
  if (raw === undefined) return existing;
  if (raw === null) return undefined;
  if (!isIdArg(raw)) throw new ArgError("libraryId is not an id");
  return raw;
}

/** Which revision of each library the device showed when it made the change. */
export function libraryRevsArg(value: unknown): Map<string, number> | undefined {
  if (value === undefined || value === null) return undefined;
  if (!isPlainMap(value)) throw new ArgError("libraryRevs is not a map");
  const keys = Object.keys(value);
  if (keys.length > LIBRARY_REVS_MAX) throw new ArgError("libraryRevs names too many libraries");
  const out = new Map<string, number>();
  for (const key of keys) {
    if (!isIdArg(key)) throw new ArgError("libraryRevs names no library id");
    const rev = value[key];
    if (typeof rev !== "number" || !Number.isSafeInteger(rev) || rev < 0) throw new ArgError("libraryRevs holds no rev");
    out.set(key, rev);
  }
  return out;
}

/** A SHA-256 digest as 64 lower-case hex digits; `name` names the argument in the message. */
export function sha256Arg(value: unknown, name = "sha256"): string {
  const text = typeof value === "string" ? value.trim().toLowerCase() : "";
  if (!/^[0-9a-f]{64}$/.test(text)) throw new ArgError(name + " must be 64 hex characters");
  return text;
}

export interface FileBytesArgs {
  sha256: string;
  size: number;
  mime: string;
  ext: string;
}

/** The bytes a file change names: digest, size, type (at most 128 characters) and extension. */
export function fileBytesArgs(args: Readonly<Record<string, unknown>>): FileBytesArgs {
  const sha256 = sha256Arg(args["sha256"]);
  const size = args["size"];
  if (typeof size !== "number" || !Number.isSafeInteger(size) || size < 0) throw new ArgError("size must be a non-negative integer");
  const mimeText = typeof args["mime"] === "string" ? args["mime"].trim().slice(0, 128) : "";
  return { sha256, size, mime: mimeText === "" ? OCTET_STREAM : mimeText, ext: normalizeFileExt(args["ext"]) };
}

function textOrJson(raw: unknown): string | undefined {
  if (raw === undefined || raw === null) return undefined;
  const text = typeof raw === "string" ? raw.trim() : JSON.stringify(raw);
  return text === "" ? undefined : text;
}

/** A filter's rules as kept: a text trimmed (blank is none), another value as its JSON text. */
export const normalizeFilterRules: (raw: unknown) => string | undefined = textOrJson;
/** A view's configuration as kept, by the same rule as a filter's rules. */
export const normalizeViewConfig: (raw: unknown) => string | undefined = textOrJson;

/** An action's steps: a text of at most 65,536 characters that parses as a JSON list; null otherwise. */
export function structuralSteps(raw: unknown): string | null {
  if (typeof raw !== "string" || raw.length > STEPS_MAX_CHARS) return null;
  try {
    return Array.isArray(JSON.parse(raw)) ? raw : null;
  } catch {
    return null;
  }
}

/** A held front-matter block riding on a change: undefined and null pass; too large is told apart. */
export type HeldArg = { ok: true; value: string | null | undefined } | { ok: false; tooLarge: true };

export function heldFrontmatterArg(value: unknown): HeldArg {
  if (value === undefined || value === null) return { ok: true, value };
  if (typeof value !== "string") throw new ArgError("heldFrontmatter must be one front matter block");
  const problem = heldFrontmatterProblem(value);
  if (problem === "shape") throw new ArgError("heldFrontmatter must be one front matter block");
  return problem === "size" ? { ok: false, tooLarge: true } : { ok: true, value };
}


/** Why a value is not a property map ("property __proto__", "property " and the key); null when it is one. */
export function propertyMapProblem(value: unknown): string | null {
  if (!isPlainMap(value)) return "properties";
  for (const key of Object.keys(value)) {
    if (key.trim() === "__proto__") return "property __proto__";
    const item = value[key];
    if (item !== undefined && !isPropertyValue(item)) return "property " + key;
  }
  return null;
}

export function isPropertyMap(value: unknown): value is Record<string, unknown> {
  return propertyMapProblem(value) === null;
}

export const FREEFORM_TYPES = ["text", "number", "checkbox", "date", "select", "multiselect", "url", "email", "phone"] as const;
export type FreeformType = (typeof FREEFORM_TYPES)[number];

export interface TypeHint {
  type: FreeformType;
  options?: string[];
}

export type TypeHintReading = { ok: true; hint: TypeHint } | { ok: false; error: "invalid type hint" | "invalid options" };

/** A free-form property's type hint; options are kept for select kinds only, each once ignoring case. */
export function readTypeHint(raw: unknown): TypeHintReading {
  if (!isPlainMap(raw) || typeof raw["type"] !== "string") return { ok: false, error: "invalid type hint" };
  const type = raw["type"].trim().toLowerCase();
  if (!(FREEFORM_TYPES as readonly string[]).includes(type)) return { ok: false, error: "invalid type hint" };
  const hint: TypeHint = { type: type as FreeformType };
  const options = raw["options"];
  if (options === undefined || (type !== "select" && type !== "multiselect")) return { ok: true, hint };
  if (!Array.isArray(options) || !options.every((item) => typeof item === "string")) return { ok: false, error: "invalid options" };
  const seen = new Set<string>();
  hint.options = [];
  for (const item of options as string[]) {
    const name = item.trim();
    if (name === "" || seen.has(name.toLowerCase())) continue;
    seen.add(name.toLowerCase());
    hint.options.push(name);
  }
  return { ok: true, hint };
}

/** The shelf settings' `propertyTypes` read by own member: each good hint kept, built by definition. */
export function readPropertyTypes(raw: unknown): Record<string, TypeHint> {
  const out: Record<string, TypeHint> = {};
  if (!isPlainMap(raw)) return out;
  for (const name of Object.keys(raw)) {
    const reading = readTypeHint(raw[name]);
    if (reading.ok) putOwn(out, name, reading.hint);
  }
  return out;
}

/**
 * The three-way pick of one value, compared as JSON with undefined as null: mine when mine
 * changed it, else theirs when theirs did, else mine (theirs when mine is undefined).
 */
export function pickScalar<T>(base: T, mine: T, theirs: T): T {
  if (!equalValue(mine, base)) return mine;
  if (!equalValue(theirs, base)) return theirs;
  return mine === undefined ? theirs : mine;
}

// The rows a bulk change names: folders, and items of the kinds the mutator takes.
//
// Pure; callable from any thread.

import { hasOwnKey, isPlainMap } from "../engine/own";
import { ArgError, isIdArg } from "./args";
import { BULK_MAX_ENTRIES } from "./bulkLimit";

export type BulkItemKind = "note" | "file" | "action";

const LIST_OF_KIND: Readonly<Record<BulkItemKind, string>> = { note: "notes", file: "files", action: "actions" };

export interface BulkArgs {
  folders: string[];
  items: { kind: BulkItemKind; id: string }[];
  whole: boolean;
}

function idList(value: unknown, name: string): string[] {
  if (!Array.isArray(value) || !value.every(isIdArg)) throw new ArgError(name);
  return [...new Set(value as string[])];
}

/** The folders and items of a bulk change; lists lose repeats; 1 to BULK_MAX_ENTRIES rows in all. */
export function bulkArgs(args: Readonly<Record<string, unknown>>, itemKinds: readonly BulkItemKind[]): BulkArgs {
  const folders = args["folders"] === undefined ? [] : idList(args["folders"], "folders");
  const items: { kind: BulkItemKind; id: string }[] = [];
  const raw = args["items"];
  if (raw !== undefined) {
    if (!isPlainMap(raw)) throw new ArgError("items");
    const allowed = new Map(itemKinds.map((kind) => [LIST_OF_KIND[kind], kind] as const));
    for (const key of Object.keys(raw)) {
      const kind = allowed.get(key);
      if (kind === undefined || !hasOwnKey(raw, key)) throw new ArgError("items");
      for (const id of idList(raw[key], "items")) items.push({ kind, id });
    }
  }
  const whole = args["whole"];
  if (whole !== undefined && typeof whole !== "boolean") throw new ArgError("whole");
  const count = folders.length + items.length;
  if (count < 1 || count > BULK_MAX_ENTRIES) throw new ArgError("rows");
  return { folders, items, whole: whole === true };
}

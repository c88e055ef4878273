// A shelf's folder name under the mirror root: the shelf's name cleaned as the notes model cleans
// names, with no leading dots (a dot folder is hidden and skipped), "Shelf" when nothing is left,
// then " 2", " 3" and so on until it differs from every name already taken. Compared as the
// notes model compares names (normalised and case-folded), and cut so that the name with its
// suffix stays within the 255 bytes a Linux name may take, never inside a character.

import { cutToBytes, nameKey, sanitizeName } from "../../../shared/src/fileNames";
import { utf8Bytes } from "../../../shared/src/utf8";

export const FOLDER_NAME_MAX_BYTES = 255;
/// How many names are tried before the folder gives up.
export const FOLDER_NAME_TRIES = 1_000;
export const NO_FREE_FOLDER_NAME = "no free folder name";

// eslint-disable-next-line no-control-regex -- control characters are what leaves
const NOTHING_KEPT = /^[\s\\/:*?"<>|\u0000-\u001f\u007f.]*$/;

/// A shelf name made safe as one folder name ("Shelf" when nothing is left of it).
export function safeFolderName(name: unknown): string {
  const raw = typeof name === "string" ? name : "";
  if (NOTHING_KEPT.test(raw)) return "Shelf";
  const cleaned = sanitizeName(raw).replace(/^[.\s]+/, "");
  return cleaned === "" ? "Shelf" : cleaned;
}

/// The name with the suffix of try `n` (1 has none), cut to fit with it.
export function numberedName(base: string, n: number): string {
  const suffix = n <= 1 ? "" : ` ${n}`;
  const head = cutToBytes(base, FOLDER_NAME_MAX_BYTES - utf8Bytes(suffix)).trimEnd();
  return (head === "" ? "Shelf" : head) + suffix;
}

/// The names a shelf may take, in order, leaving out those already taken; at most
/// `FOLDER_NAME_TRIES` names are looked at.
export function* freeNames(shelfName: unknown, taken: Iterable<string>): Generator<string> {
  const keys = new Set<string>();
  for (const name of taken) keys.add(nameKey(name));
  const base = safeFolderName(shelfName);
  for (let n = 1; n <= FOLDER_NAME_TRIES; n += 1) {
    const candidate = numberedName(base, n);
    if (!keys.has(nameKey(candidate))) yield candidate;
  }
}

/// The first free name for a shelf, or null when the first `FOLDER_NAME_TRIES` are all taken.
export function firstFreeName(shelfName: unknown, taken: Iterable<string>): string | null {
  for (const name of freeNames(shelfName, taken)) return name;
  return null;
}

/// The name's key, for the taken set.
export const folderKey = nameKey;

/// The file name a download suggests for a shelf: the shelf's name cleaned as a folder's is,
/// cut so that it and its extension fit 255 bytes. A suggestion only; the person may change it.
export function saveName(shelfName: unknown, ext: string): string {
  const tail = ext === "" ? "" : `.${ext.replace(/^\.+/, "")}`;
  const head = cutToBytes(safeFolderName(shelfName), FOLDER_NAME_MAX_BYTES - utf8Bytes(tail)).trimEnd();
  return (head === "" ? "Shelf" : head) + tail;
}

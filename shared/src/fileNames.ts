// File names of notes, folders, views and files: the stem a title gives on disk, the case-free
// key two names clash by, and the display names of folders and other named rows. Every device,
// the door and the import planner name alike, so these are pure functions of their text.
//
// Pure; callable from any thread.

import { utf8Bytes } from "./utf8";

/** The most UTF-8 bytes of a file-name stem. */
export const STEM_MAX_BYTES = 200;
/** The most UTF-8 bytes of a folder, view, filter or action name. */
export const NAME_MAX_BYTES = 255;
export const UNTITLED = "Untitled";
/** How often `nameKey` folds before it takes what it has (folding settles in one or two rounds). */
const NAME_KEY_ROUNDS = 8;

// eslint-disable-next-line no-control-regex -- control characters are what is replaced
const STEM_FORBIDDEN = /[\\/:*?"<>|[\]#^\u0000-\u001f\u007f]/g;
// eslint-disable-next-line no-control-regex -- control characters are what is replaced
const NAME_FORBIDDEN = /[\\/:*?"<>|\u0000-\u001f\u007f]/g;
const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;
const DEVICE_NAME = /^(?:con|prn|aux|nul|conin\$|conout\$|(?:com|lpt)[0-9\u00b9\u00b2\u00b3])$/i;
const EDGE_BLANKS_AND_DOTS = /^[ .]+|[ .]+$/g;

/** The longest start of the text whose UTF-8 fits in `max` bytes, never splitting a character. */
export function cutToBytes(text: string, max: number): string {
  if (text.length * 3 <= max || utf8Bytes(text) <= max) return text;
  let bytes = 0;
  let i = 0;
  while (i < text.length) {
    const c = text.charCodeAt(i);
    const pair = c >= 0xd800 && c <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00;
    const size = c < 0x80 ? 1 : c < 0x800 ? 2 : pair ? 4 : 3;
    if (bytes + size > max) break;
    bytes += size;
    i += pair ? 2 : 1;
  }
  return text.slice(0, i);
}

/** One path segment cleaned for every file system a shelf may be written to, at most `maxBytes`. */
export function cleanSegment(raw: unknown, maxBytes: number): string {
  let text = (typeof raw === "string" ? raw : "").normalize("NFC").replace(LONE_SURROGATE, "");
  text = text.replace(STEM_FORBIDDEN, " ").replace(/\s+/g, " ").replace(EDGE_BLANKS_AND_DOTS, "");
  const dot = text.indexOf(".");
  const head = (dot < 0 ? text : text.slice(0, dot)).replace(/ +$/, "");
  if (DEVICE_NAME.test(head)) text = head + "_" + text.slice(head.length);
  text = cutToBytes(text, maxBytes).replace(EDGE_BLANKS_AND_DOTS, "").normalize("NFC");
  return text === "" ? UNTITLED : text;
}

/** The file-name stem of a title or name. */
export function fileNameStem(name: unknown): string {
  return cleanSegment(name, STEM_MAX_BYTES);
}

/** The case-free key of a name: two names with one key clash in a folder. */
export function nameKey(name: string): string {
  let text = name;
  for (let round = 0; round < NAME_KEY_ROUNDS; round++) {
    const next = text.normalize("NFD").toUpperCase().toLowerCase().normalize("NFC");
    if (next === text) break;
    text = next;
  }
  return text;
}

/** A folder, view, filter or action name as it is kept. */
export function sanitizeName(name: unknown): string {
  let text = (typeof name === "string" ? name : "").replace(NAME_FORBIDDEN, " ").trim();
  text = cutToBytes(text.replace(/\s+/g, " "), NAME_MAX_BYTES).trim();
  return text === "" ? UNTITLED : text;
}

/** A file extension as it is kept: 1 to 16 of a-z0-9, else "". */
export function normalizeFileExt(raw: unknown): string {
  if (typeof raw !== "string") return "";
  const ext = raw.trim().toLowerCase().replace(/^\.+/, "");
  return /^[a-z0-9]{1,16}$/.test(ext) ? ext : "";
}

/** The stem of a title, without a trailing "." and extension that the title repeats. */
/** Whether a title already ends in "." and the extension (any case) and holds more than that. */
export function titleEndsInExt(title: string, ext: string): boolean {
  const tail = "." + ext;
  return ext !== "" && title.length > tail.length && title.slice(-tail.length).toLowerCase() === tail.toLowerCase();
}

export function fileStemFromTitle(title: unknown, ext: string): string {
  const text = typeof title === "string" ? title.trim() : "";
  return fileNameStem(titleEndsInExt(text, ext) ? text.slice(0, -(ext.length + 1)) : text);
}

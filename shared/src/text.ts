// Small text rules of records: titles, icons, view types, the preview line and the word count
// that a note's body gives.
//
// Pure; callable from any thread.

export const PREVIEW_LIMIT = 160;
export const ICON_MAX_CHARS = 64;
export const VIEW_TYPES = ["table", "card", "board", "timeline", "calendar", "chart"] as const;
export type ViewType = (typeof VIEW_TYPES)[number];

/** A number, boolean or big integer as its text; any other value but a string as "". */
export function asText(value: unknown): string {
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean" || typeof value === "bigint") return String(value);
  return "";
}

/** A title as it is kept: trimmed, "Untitled" when empty. */
export function normalizeTitle(raw: unknown): string {
  const title = asText(raw).trim();
  return title === "" ? "Untitled" : title;
}

/** An icon name: letters, digits, "_" and "-" of its first 64 characters; undefined when empty. */
export function normalizeIcon(raw: unknown): string | undefined {
  if (typeof raw !== "string") return undefined;
  const icon = Array.from(raw.trim()).slice(0, ICON_MAX_CHARS).join("").replace(/[^\p{L}\p{N}_-]/gu, "");
  return icon === "" ? undefined : icon;
}

export function normalizeViewType(raw: unknown): ViewType {
  const type = typeof raw === "string" ? raw.trim().toLowerCase() : "";
  return (VIEW_TYPES as readonly string[]).includes(type) ? (type as ViewType) : "table";
}

export function isTableViewType(raw: unknown): boolean {
  return normalizeViewType(raw) === "table";
}

const LEADING_MARKS = /^[#>\-*\s]+/;

/** The first words of a body, for lists: headings' and quotes' marks dropped, fence lines skipped. */
export function makePreview(body: string, limit = PREVIEW_LIMIT): string {
  let out = "";
  let start = 0;
  while (start <= body.length && out.length < limit) {
    let end = body.indexOf("\n", start);
    if (end < 0) end = body.length;
    const line = body.slice(start, end).trim().replace(LEADING_MARKS, "").trim();
    if (line !== "" && !line.startsWith("```")) out = out === "" ? line : out + " " + line;
    start = end + 1;
  }
  if (out.length <= limit) return out;
  const c = out.charCodeAt(limit - 1);
  return out.slice(0, c >= 0xd800 && c <= 0xdbff ? limit - 1 : limit);
}

function isBlank(c: number): boolean {
  return (
    (c >= 0x09 && c <= 0x0d) ||
    c === 0x20 ||
    c === 0xa0 ||
    c === 0x1680 ||
    (c >= 0x2000 && c <= 0x200a) ||
    c === 0x2028 ||
    c === 0x2029 ||
    c === 0x202f ||
    c === 0x205f ||
    c === 0x3000 ||
    c === 0xfeff
  );
}

/** The number of runs of non-blank characters. */
export function countWords(body: string): number {
  let words = 0;
  let inWord = false;
  for (let i = 0; i < body.length; i++) {
    const blank = isBlank(body.charCodeAt(i));
    if (!blank && !inWord) words++;
    inWord = !blank;
  }
  return words;
}

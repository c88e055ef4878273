// Links between notes in files. Inside the app a wiki link holds a record id, so renaming or
// moving a record never breaks it; in a file that leaves the app it holds the record's path, so
// it reads well anywhere. These rewrite one form into the other. Links inside inline or fenced
// code are never touched.
//
// Pure; callable from any thread.

import { isRecordId } from "../ids";
import { isPlainMap, putOwn } from "../engine/own";
import type { PropertyMap } from "../merge/properties";

export type LinkRowKind = "note" | "folder" | "view" | "file";

/** A row a link may name: a note's path has no extension; a view's is its library's path, "/" and its key. */
export interface LinkRow {
  id: string;
  kind: LinkRowKind;
  path: string;
}

const KIND_ORDER: readonly LinkRowKind[] = ["note", "folder", "view", "file"];

/** Paths, paths within a folder and base names of a shelf's rows, all ignoring case. */
export interface LinkIndex {
  readonly full: ReadonlyMap<string, string>;
  /** "<folder>\0<name>" of notes and files -> the id, or null when two share it. */
  readonly inFolder: ReadonlyMap<string, string | null>;
  readonly base: ReadonlyMap<LinkRowKind, ReadonlyMap<string, readonly string[]>>;
  readonly kindOf: ReadonlyMap<string, LinkRowKind>;
}

function split(path: string): { folder: string; name: string } {
  const slash = path.lastIndexOf("/");
  return slash < 0 ? { folder: "", name: path } : { folder: path.slice(0, slash), name: path.slice(slash + 1) };
}

/** The index a set of rows resolves links against. Earlier kinds (notes, folders, views, files) win a shared path. */
export function linkIndex(rows: Iterable<LinkRow>): LinkIndex {
  const sorted = Array.from(rows).sort((a, b) => KIND_ORDER.indexOf(a.kind) - KIND_ORDER.indexOf(b.kind));
  const full = new Map<string, string>();
  const inFolder = new Map<string, string | null>();
  const base = new Map<LinkRowKind, Map<string, string[]>>(KIND_ORDER.map((kind) => [kind, new Map<string, string[]>()]));
  const kindOf = new Map<string, LinkRowKind>();
  for (const row of sorted) {
    const lower = row.path.toLowerCase();
    kindOf.set(row.id, row.kind);
    if (!full.has(lower)) full.set(lower, row.id);
    const { folder, name } = split(lower);
    if (row.kind === "note" || row.kind === "file") {
      const key = folder + "\u0000" + name;
      inFolder.set(key, inFolder.has(key) ? null : row.id);
    }
    const names = base.get(row.kind) as Map<string, string[]>;
    const list = names.get(name);
    if (list === undefined) names.set(name, [row.id]);
    else list.push(row.id);
  }
  return { full, inFolder, base, kindOf };
}

export interface LinksToIdsOptions {
  /** An archive the app did not make: Markdown links and "../" paths are read too. */
  foreign?: boolean;
  /** The path of the folder the note lies in ("" at the top). */
  noteFolder?: string;
}

const NOTE_EXTENSION = /\.(?:md|txt)$/i;

function joinRelative(folder: string, relative: string): string | null {
  const parts = folder === "" ? [] : folder.split("/");
  for (const part of relative.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") {
      if (parts.length === 0) return null;
      parts.pop();
    } else parts.push(part);
  }
  return parts.join("/");
}

/** The id a path names, or null. */
export function resolveLinkPath(path: string, index: LinkIndex, options: LinksToIdsOptions = {}): string | null {
  const folder = (options.noteFolder ?? "").toLowerCase();
  const lower = path.trim().toLowerCase();
  if (lower === "") return null;
  const fullOf = (p: string): string | null => index.full.get(p) ?? (NOTE_EXTENSION.test(p) ? (index.full.get(p.replace(NOTE_EXTENSION, "")) ?? null) : null);
  if (lower.startsWith("./") || (options.foreign === true && lower.startsWith("../"))) {
    const joined = joinRelative(folder, lower);
    return joined === null ? null : fullOf(joined);
  }
  const whole = fullOf(lower);
  if (whole !== null) return whole;
  if (lower.endsWith(".md")) {
    const joined = joinRelative(folder, lower);
    const near = joined === null ? null : fullOf(joined);
    if (near !== null) return near;
  }
  if (lower.includes("/")) return null;
  for (const name of NOTE_EXTENSION.test(lower) ? [lower, lower.replace(NOTE_EXTENSION, "")] : [lower]) {
    const near = index.inFolder.get(folder + "\u0000" + name);
    if (near !== undefined) return near;
  }
  const name = lower.replace(NOTE_EXTENSION, "");
  for (const kind of KIND_ORDER) {
    const ids = index.base.get(kind)?.get(kind === "note" ? name : lower);
    if (ids !== undefined) return ids.length === 1 ? (ids[0] as string) : null;
  }
  return null;
}

/** A target with its "#" part: the whole first, then the part before "#" when it names a note or a file. */
function resolveTarget(target: string, index: LinkIndex, options: LinksToIdsOptions): string | null {
  const whole = resolveLinkPath(target, index, options);
  if (whole !== null) return whole;
  const hash = target.indexOf("#");
  if (hash <= 0) return null;
  const id = resolveLinkPath(target.slice(0, hash), index, options);
  const kind = id === null ? undefined : index.kindOf.get(id);
  return id !== null && (kind === "note" || kind === "file") ? id + target.slice(hash) : null;
}

// ---- Code spans -------------------------------------------------------------------------

const FENCE = /^ {0,3}(`{3,}|~{3,})(.*)$/;

/** [from, to) ranges of fenced code blocks and inline code spans. */
export function codeRanges(text: string): [number, number][] {
  const ranges: [number, number][] = [];
  const prose: [number, number][] = [];
  let fence: { char: string; length: number; from: number } | null = null;
  let proseFrom = 0;
  let at = 0;
  while (at <= text.length) {
    const lf = text.indexOf("\n", at);
    const end = lf < 0 ? text.length : lf;
    const match = FENCE.exec(text.slice(at, end));
    if (fence !== null) {
      if (match !== null && (match[1] as string)[0] === fence.char && (match[1] as string).length >= fence.length && (match[2] as string).trim() === "") {
        ranges.push([fence.from, end]);
        fence = null;
        proseFrom = lf < 0 ? text.length : lf + 1;
      }
    } else if (match !== null && !((match[1] as string)[0] === "`" && (match[2] as string).includes("`"))) {
      if (proseFrom < at) prose.push([proseFrom, at]);
      fence = { char: (match[1] as string)[0] as string, length: (match[1] as string).length, from: at };
    }
    if (lf < 0) break;
    at = lf + 1;
  }
  if (fence !== null) ranges.push([fence.from, text.length]);
  else if (proseFrom < text.length) prose.push([proseFrom, text.length]);
  for (const [from, to] of prose) inlineCode(text, from, to, ranges);
  return ranges.sort((a, b) => a[0] - b[0]);
}

const BLANK_LINE = /\n[ \t]*\n/g;

function runLength(text: string, at: number, to: number): number {
  let n = 0;
  while (at + n < to && text.charCodeAt(at + n) === 96) n++;
  return n;
}

function inlineCode(text: string, from: number, to: number, out: [number, number][]): void {
  let i = text.indexOf("`", from);
  while (i >= 0 && i < to) {
    const n = runLength(text, i, to);
    if (i > 0 && text.charCodeAt(i - 1) === 92) {
      i = text.indexOf("`", i + n);
      continue;
    }
    // A span ends at the next run of exactly as many backticks within the same paragraph.
    BLANK_LINE.lastIndex = i;
    const blank = BLANK_LINE.exec(text);
    const limit = blank === null || blank.index > to ? to : blank.index;
    let k = text.indexOf("`", i + n);
    let closed = -1;
    while (k >= 0 && k < limit) {
      const m = runLength(text, k, limit);
      if (m === n) {
        closed = k + m;
        break;
      }
      k = text.indexOf("`", k + m);
    }
    if (closed < 0) {
      i = text.indexOf("`", i + n);
      continue;
    }
    out.push([i, closed]);
    i = text.indexOf("`", closed);
  }
}

function insideAny(ranges: readonly [number, number][], at: number): boolean {
  let lo = 0;
  let hi = ranges.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    const [from, to] = ranges[mid] as [number, number];
    if (at < from) hi = mid - 1;
    else if (at >= to) lo = mid + 1;
    else return true;
  }
  return false;
}

// ---- Rewriting --------------------------------------------------------------------------

const WIKI_LINK = /\[\[([^[\]\n]+)\]\]/g;
const MARKDOWN_LINK = /\[([^[\]\n]*)\]\((<[^<>\n]*>|[^()\s]+)((?:\s+"[^"\n]*")?)\)/g;
const SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:/;

/** A wiki link's inner text as target and rest: the rest starts at the first bar (a backslash before it is the rest's). */
function targetAndRest(inner: string): { target: string; rest: string } {
  const bar = inner.indexOf("|");
  if (bar < 0) return { target: inner, rest: "" };
  const escaped = bar > 0 && inner.charCodeAt(bar - 1) === 92;
  const cut = escaped ? bar - 1 : bar;
  return { target: inner.slice(0, cut), rest: inner.slice(cut) };
}

function isIdTarget(target: string): boolean {
  const hash = target.indexOf("#");
  return isRecordId(hash < 0 ? target : target.slice(0, hash));
}

function decodePercent(path: string): string | null {
  try {
    return decodeURIComponent(path);
  } catch {
    return null;
  }
}

/** The text with every resolvable path link holding its record id, and the count of wiki links left unresolved. */
export function linksToIds(text: string, index: LinkIndex, options: LinksToIdsOptions = {}): { text: string; unresolved: number } {
  if (!text.includes("[")) return { text, unresolved: 0 };
  const code = codeRanges(text);
  let unresolved = 0;
  let out = text.replace(WIKI_LINK, (whole: string, inner: string, offset: number) => {
    if (insideAny(code, offset)) return whole;
    const { target, rest } = targetAndRest(inner);
    if (isIdTarget(target)) return whole;
    const id = resolveTarget(target, index, options);
    if (id === null) {
      unresolved++;
      return whole;
    }
    return "[[" + id + rest + "]]";
  });
  if (options.foreign === true) {
    const codeNow = out === text ? code : codeRanges(out);
    out = out.replace(MARKDOWN_LINK, (whole: string, label: string, rawPath: string, title: string, offset: number) => {
      if (insideAny(codeNow, offset)) return whole;
      const path = rawPath.startsWith("<") ? rawPath.slice(1, -1) : rawPath;
      if (path === "" || SCHEME.test(path) || path.startsWith("//") || path.startsWith("#")) return whole;
      const hash = path.indexOf("#");
      const head = decodePercent(hash < 0 ? path : path.slice(0, hash));
      if (head === null) return whole;
      const id = resolveLinkPath(head, index, options);
      if (id === null) return whole;
      return "[" + label + "](" + id + (hash < 0 ? "" : path.slice(hash)) + title + ")";
    });
  }
  return { text: out, unresolved };
}

/** The text with every id link holding the path `pathOf` gives for it (ids it does not know stay). */
export function linksToPaths(text: string, pathOf: (id: string) => string | null): string {
  if (!text.includes("[[")) return text;
  const code = codeRanges(text);
  return text.replace(WIKI_LINK, (whole: string, inner: string, offset: number) => {
    if (insideAny(code, offset)) return whole;
    const { target, rest } = targetAndRest(inner);
    if (!isIdTarget(target)) return whole;
    const hash = target.indexOf("#");
    const path = pathOf(hash < 0 ? target : target.slice(0, hash));
    return path === null ? whole : "[[" + path + (hash < 0 ? "" : target.slice(hash)) + rest + "]]";
  });
}

function mapTexts(properties: PropertyMap, rewrite: (text: string) => string): PropertyMap {
  const out: PropertyMap = {};
  for (const key of Object.keys(properties)) {
    const value = properties[key];
    if (typeof value === "string") putOwn(out, key, rewrite(value));
    else if (Array.isArray(value)) putOwn(out, key, value.map((item) => (typeof item === "string" ? rewrite(item) : item)));
    else putOwn(out, key, isPlainMap(value) ? { ...value } : value);
  }
  return out;
}

/** Front matter texts (and list items) with their links as ids; the writer re-quotes what needs it. */
export function propertyLinksToIds(properties: PropertyMap, index: LinkIndex, options: LinksToIdsOptions = {}): { properties: PropertyMap; unresolved: number } {
  let unresolved = 0;
  const out = mapTexts(properties, (text) => {
    const done = linksToIds(text, index, options);
    unresolved += done.unresolved;
    return done.text;
  });
  return { properties: out, unresolved };
}

/** Front matter texts (and list items) with their id links as paths. */
export function propertyLinksToPaths(properties: PropertyMap, pathOf: (id: string) => string | null): PropertyMap {
  return mapTexts(properties, (text) => linksToPaths(text, pathOf));
}

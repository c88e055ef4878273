// A note as a file: an optional front matter block of YAML holding its properties, then its
// body. One reader serves imports and template installs, one writer every note that leaves the
// app, so that a note written and read back keeps its properties, dates and lists, and keeps,
// word for word, the entries it could not understand.
//
// Bad input never throws: it answers a refusal with its reason and, where known, the line.
//
// Pure; callable from any thread.

import { Alias, isAlias, isMap, isNode, isScalar, isSeq, LineCounter, parseDocument, Scalar, visit, type Document, type Node, type Pair } from "yaml";
import { putOwn } from "../engine/own";
import { isReservedKey, isStablePropertyId } from "../library/definitionKeys";
import { exportPropertiesLeavingLibrary, plainName } from "../library/propertyConversion";
import type { LibraryDefinition } from "../libraryDefinition";
import { clonePropertyMap, comparePropertyKeys, propertyValuesEqual, type PropertyMap } from "../merge/properties";
import { noteMaxBytesNow } from "../noteSize";
import { propertiesSizeProblem } from "../propertySize";
import { isStoredDate } from "../propertyValue";
import { utf8Bytes, utf8Over } from "../utf8";
import { fencedFrontmatter, frontmatterEnd } from "./fence";
import {
  booleanOfSource,
  dateFromTexts,
  entryLines,
  floatOfSource,
  integerOfSource,
  textValue,
  type MalformedReason,
} from "./frontmatterValues";

/** A front matter entry kept as it was written. `line` counts the opening "---" as line 1. */
export interface MalformedEntry {
  key: string;
  raw: string;
  reason: MalformedReason;
  line: number;
}

export type NoteFileRefusalReason = "binary" | "too_large" | "unparseable_frontmatter" | "property_too_large";

export type NoteFileRead =
  | { kind: "document"; body: string; properties: PropertyMap; malformed: MalformedEntry[]; hadFrontmatter: boolean }
  | { kind: "refused"; reason: NoteFileRefusalReason; line?: number };

export interface ReadNoteFileOptions {
  /** Links in the file are paths still to be resolved (imports): the caps are the caller's to apply after rewriting. */
  linksAsPaths?: boolean;
}

/** A block bigger than this is refused before any YAML work: properties stop at 64 KiB anyway. */
export const FRONTMATTER_BLOCK_MAX_BYTES = 1024 * 1024;
/** Aliases a file may use; the next one refuses it. */
export const FRONTMATTER_ALIASES_MAX = 100;

const CORE_TAG = /^tag:yaml\.org,2002:(?:str|int|float|bool|null|seq|map)$/;

function refused(reason: NoteFileRefusalReason, line?: number): NoteFileRead {
  return line === undefined ? { kind: "refused", reason } : { kind: "refused", reason, line };
}

/** The text with a leading byte-order mark dropped and CR LF or a lone CR made LF. */
export function normalizeNoteText(text: string): string {
  const bare = text.charCodeAt(0) === 0xfeff ? text.slice(1) : text;
  return bare.includes("\r") ? bare.replace(/\r\n?/g, "\n") : bare;
}

interface Block {
  /** The block from its opening line through its closing line. */
  block: string;
  /** The YAML between the two lines. */
  inner: string;
  rest: string;
}

function splitBlock(text: string): Block | null {
  const end = frontmatterEnd(text);
  if (end < 0) return null;
  const innerEnd = text.charCodeAt(end - 1) === 10 ? end - 4 : end - 3;
  return { block: text.slice(0, end), inner: text.slice(4, Math.max(4, innerEnd)), rest: text.slice(end) };
}

// ---- Reading ----------------------------------------------------------------------------

type ValueRead = { ok: true; value: unknown; quoted: boolean; plainText: boolean } | { ok: false };

function isForeignTag(node: Node): boolean {
  return node.tag !== undefined && !CORE_TAG.test(node.tag);
}

function follow(node: unknown, doc: Document): unknown {
  return isAlias(node) ? node.resolve(doc) : node;
}

/** A scalar's text as written: the source of a plain scalar, the value of a quoted or block one. */
function scalarText(node: Scalar): string {
  if (node.type === Scalar.PLAIN && typeof node.source === "string") return node.source;
  return node.value === null || node.value === undefined ? "" : String(node.value);
}

function readScalar(node: Scalar): ValueRead {
  if (isForeignTag(node)) return { ok: false };
  const value: unknown = node.value;
  const plain = node.type === Scalar.PLAIN;
  const source = scalarText(node);
  if (value === null || value === undefined) return { ok: true, value: null, quoted: false, plainText: false };
  if (typeof value === "string") return { ok: true, value, quoted: !plain, plainText: plain };
  if (!plain) return { ok: true, value: source, quoted: true, plainText: false };
  let read: unknown = null;
  if (typeof value === "boolean") read = booleanOfSource(source);
  else if (typeof value === "bigint") read = integerOfSource(source, value);
  else if (typeof value === "number") read = floatOfSource(source, value);
  // Whatever the YAML reading made of it, a spelling that is not the value's own stays the text written.
  return read === null ? { ok: true, value: source, quoted: false, plainText: true } : { ok: true, value: read, quoted: false, plainText: false };
}

function readValue(node: unknown, doc: Document): ValueRead {
  const target = follow(node, doc);
  if (target === null || target === undefined) return { ok: true, value: null, quoted: false, plainText: false };
  if (isScalar(target)) return readScalar(target);
  if (isSeq(target)) {
    if (isForeignTag(target)) return { ok: false };
    const items: string[] = [];
    for (const raw of target.items) {
      const item = follow(raw, doc);
      if (item === null || item === undefined) {
        items.push("");
        continue;
      }
      if (!isScalar(item) || isForeignTag(item)) return { ok: false };
      items.push(item.value === null || item.value === undefined ? "" : scalarText(item));
    }
    return { ok: true, value: items, quoted: false, plainText: false };
  }
  return { ok: false };
}

interface Entry {
  key: string;
  read: ValueRead;
  problem: MalformedReason | null;
  raw: string;
  line: number;
  alone: boolean;
}

const BLANK_OR_COMMENT = /^[ \t]*(?:#.*)?$/;

/** The entry's source lines, leading and trailing blank or comment lines left out. */
function rawLines(lines: readonly string[], first: number, last: number): { raw: string; line: number } {
  let a = first;
  let b = last;
  while (a < b && BLANK_OR_COMMENT.test(lines[a] as string)) a++;
  while (b > a && BLANK_OR_COMMENT.test(lines[b] as string)) b--;
  return { raw: lines.slice(a, b + 1).join("\n"), line: a };
}

function nodeStart(node: unknown): number | undefined {
  return (node as Node | null)?.range?.[0];
}

function nodeEnd(node: unknown): number | undefined {
  return (node as Node | null)?.range?.[1];
}

/**
 * The entries an alias reaches into or out of (those are not alone), or a refusal once a file
 * uses more aliases than it may.
 */
function aliasReach(doc: Document, pairs: readonly Pair[], lineOf: (offset: number) => number, lineBase: number): Set<number> | NoteFileRead {
  // Which entry each node belongs to, so that an alias reaching across entries is seen.
  const owner = new Map<unknown, number>();
  pairs.forEach((pair, index) => {
    for (const part of [pair.key, pair.value]) {
      if (!isNode(part)) continue;
      visit(part, (_key, node) => {
        if (node !== null && typeof node === "object") owner.set(node, index);
      });
    }
  });
  const notAlone = new Set<number>();
  let aliases = 0;
  let aliasRefusal: NoteFileRead | null = null;
  visit(doc, {
    Alias(_key, node: Alias) {
      aliases++;
      if (aliases > FRONTMATTER_ALIASES_MAX) {
        aliasRefusal = refused("unparseable_frontmatter", lineOf(nodeStart(node) ?? 0) + lineBase);
        return visit.BREAK;
      }
      const target = node.resolve(doc);
      const from = owner.get(node);
      const to = target === undefined ? undefined : owner.get(target);
      if (from !== undefined && to !== from) {
        notAlone.add(from);
        if (to !== undefined) notAlone.add(to);
      }
      return undefined;
    },
  });
  return aliasRefusal ?? notAlone;
}

interface ParsedBlock {
  entries: Entry[];
}

/** Every entry of the block's map, or a refusal. `lineBase` turns a line of the YAML into a line of the file. */
function parseEntries(inner: string, lineBase: number): ParsedBlock | NoteFileRead {
  const counter = new LineCounter();
  let doc: Document;
  try {
    doc = parseDocument(inner, {
      version: "1.2",
      schema: "core",
      strict: true,
      intAsBigInt: true,
      merge: false,
      uniqueKeys: false,
      lineCounter: counter,
      prettyErrors: false,
    });
  } catch {
    return refused("unparseable_frontmatter");
  }
  const lineOf = (offset: number): number => counter.linePos(offset).line - 1;
  const error = doc.errors[0];
  if (error !== undefined) {
    const at = error.pos?.[0];
    return refused("unparseable_frontmatter", at === undefined ? undefined : lineOf(at) + lineBase);
  }
  const contents = doc.contents;
  if (contents === null || contents === undefined) return { entries: [] };
  if (!isMap(contents)) return refused("unparseable_frontmatter", lineBase);

  const notAlone = inner.includes("*") ? aliasReach(doc, contents.items, lineOf, lineBase) : new Set<number>();
  if (!(notAlone instanceof Set)) return notAlone;

  const lines = inner.split("\n");
  const seen = new Set<string>();
  const entries: Entry[] = [];
  contents.items.forEach((pair, index) => {
    const start = nodeStart(pair.key) ?? nodeStart(pair.value) ?? 0;
    const end = Math.max(nodeEnd(pair.key) ?? start, nodeEnd(pair.value) ?? start);
    const { raw, line } = rawLines(lines, lineOf(start), lineOf(Math.max(start, end - 1)));
    const keyNode = pair.key;
    let key = "";
    let problem: MalformedReason | null = null;
    if (!isScalar(keyNode) || isForeignTag(keyNode)) problem = "unusual_key";
    else {
      key = scalarText(keyNode);
      if (key === "" || key.trim() !== key) problem = "unusual_key";
      else if (seen.has(key)) problem = "duplicate_key";
      seen.add(key);
    }
    const read = problem === null ? readValue(pair.value, doc) : ({ ok: false } as ValueRead);
    if (problem === null && !read.ok) problem = "unsupported_value";
    entries.push({ key, read, problem, raw, line: line + lineBase, alone: !notAlone.has(index) });
  });
  for (const entry of entries) {
    // An entry indented under the opening line is no entry of its own: the block cannot be taken apart safely.
    if (entry.raw.startsWith(" ") || entry.raw.startsWith("\t")) return refused("unparseable_frontmatter", entry.line);
  }
  return { entries };
}

const END_SUFFIX = "__end";
const ZONE_SUFFIX = "__zone";

/** Dates take their "__end" and "__zone" siblings; what is left over under a reserved name is kept raw. */
function assemble(entries: Entry[]): { properties: PropertyMap; malformed: MalformedEntry[] } | NoteFileRead {
  const plainTextOf = new Map<string, Entry>();
  for (const entry of entries) {
    if (entry.problem === null && entry.read.ok && entry.read.plainText && typeof entry.read.value === "string") plainTextOf.set(entry.key, entry);
  }
  const consumed = new Set<Entry>();
  const dates = new Map<Entry, unknown>();
  for (const entry of entries) {
    if (entry.problem !== null || !entry.read.ok || !entry.read.plainText || isReservedKey(entry.key)) continue;
    const zoneEntry = plainTextOf.get(entry.key + ZONE_SUFFIX);
    const endEntry = plainTextOf.get(entry.key + END_SUFFIX);
    const date = dateFromTexts(entry.read.value as string, zoneEntry?.read.ok ? (zoneEntry.read.value as string) : undefined, endEntry?.read.ok ? (endEntry.read.value as string) : undefined);
    if (date === null) continue;
    dates.set(entry, date.value);
    if (date.usedZone && zoneEntry !== undefined) consumed.add(zoneEntry);
    if (date.usedEnd && endEntry !== undefined) consumed.add(endEntry);
  }
  const properties: PropertyMap = {};
  const malformed: MalformedEntry[] = [];
  for (const entry of entries) {
    if (consumed.has(entry)) continue;
    const reason: MalformedReason | null = entry.problem ?? (isReservedKey(entry.key) ? "reserved_key" : null);
    if (reason !== null) {
      if (!entry.alone) return refused("unparseable_frontmatter", entry.line);
      malformed.push({ key: entry.key, raw: entry.raw, reason, line: entry.line });
      continue;
    }
    if (entry.read.ok) putOwn(properties, entry.key, dates.has(entry) ? dates.get(entry) : entry.read.value);
  }
  return { properties, malformed };
}

function samePropertiesExactly(a: PropertyMap, b: PropertyMap): boolean {
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => Object.prototype.hasOwnProperty.call(b, key) && typeof a[key] === typeof b[key] && propertyValuesEqual(a[key], b[key]));
}

function readInner(text: string, options: ReadNoteFileOptions, recheck: boolean): NoteFileRead {
  if (text.includes("\u0000")) return refused("binary");
  const normal = normalizeNoteText(text);
  const split = splitBlock(normal);
  const checkCaps = options.linksAsPaths !== true;
  if (split === null) {
    if (checkCaps && utf8Over(normal, noteMaxBytesNow())) return refused("too_large");
    return { kind: "document", body: normal, properties: {}, malformed: [], hadFrontmatter: false };
  }
  if (utf8Bytes(split.block) > FRONTMATTER_BLOCK_MAX_BYTES) return refused("property_too_large");
  const inner = split.inner.charCodeAt(0) === 0xfeff ? split.inner.slice(1) : split.inner;
  // The opening "---" is the file's line 1, so the YAML's first line is line 2.
  const parsed = parseEntries(inner, 2);
  if ("kind" in parsed) return parsed;
  const assembled = assemble(parsed.entries);
  if ("kind" in assembled) return assembled;
  const { properties, malformed } = assembled;
  if (checkCaps && utf8Over(split.rest, noteMaxBytesNow())) return refused("too_large");
  if (checkCaps && propertiesSizeProblem(properties) !== null) return refused("property_too_large");
  if (recheck && malformed.length > 0) {
    // Kept entries are written back beside the properties: make sure that file reads as this one.
    const again = readInner(writeNoteFile(split.rest, properties, null, malformed), { linksAsPaths: true }, false);
    const same =
      again.kind === "document" &&
      again.body === split.rest &&
      again.malformed.length === malformed.length &&
      again.malformed.every((entry, i) => entry.raw === malformed[i]?.raw && entry.reason === malformed[i]?.reason) &&
      samePropertiesExactly(again.properties, properties);
    if (!same) return refused("unparseable_frontmatter", malformed[0]?.line);
  }
  return { kind: "document", body: split.rest, properties, malformed, hadFrontmatter: true };
}

/** A note file read: its body, its properties and the entries kept as written; or why it was refused. */
export function readNoteFile(text: string, options: ReadNoteFileOptions = {}): NoteFileRead {
  return readInner(text, options, true);
}

// ---- Writing ----------------------------------------------------------------------------

function valueLines(key: string, value: unknown): string[] {
  if (value === null || value === undefined) return entryLines(key, "", null);
  if (typeof value === "boolean") return entryLines(key, value ? "true" : "false", null);
  if (typeof value === "number") return Number.isFinite(value) ? entryLines(key, String(value), null) : [];
  if (typeof value === "string") return entryLines(key, textValue(value), null);
  if (Array.isArray(value)) {
    if (value.length === 0) return entryLines(key, "[]", null);
    return entryLines(key, "", value.map((item) => textValue(String(item))));
  }
  if (isStoredDate(value)) {
    // A date is written plain so that it reads back as a date; its end and zone go beside it.
    const lines = entryLines(key, value.start, null);
    if (value.end !== undefined) lines.push(...entryLines(key + END_SUFFIX, value.end, null));
    if (value.zone !== undefined) lines.push(...entryLines(key + ZONE_SUFFIX, value.zone, null));
    return lines;
  }
  return [];
}

/** Outside a library keys stay as they are (case counts in YAML), but a stable column id loses its id. */
function freeKeys(properties: PropertyMap): PropertyMap {
  const clean = clonePropertyMap(properties);
  const out: PropertyMap = {};
  const stable: string[] = [];
  for (const key of Object.keys(clean)) {
    if (isStablePropertyId(key)) stable.push(key);
    else putOwn(out, key, clean[key]);
  }
  for (const key of stable.sort()) {
    const want = plainName(key);
    let name = want;
    for (let n = 2; Object.prototype.hasOwnProperty.call(out, name); n++) name = want + "_" + n;
    putOwn(out, name, clean[key]);
  }
  return out;
}

/**
 * A note's file text. Inside a library (`definition` given) its column keys become the columns'
 * YAML names; outside, free keys stay and stable column ids lose their id. Entries are written
 * in property-key order, the kept entries after them as they were.
 */
export function writeNoteFile(
  body: string,
  properties: PropertyMap,
  definition?: LibraryDefinition | null,
  malformed: readonly Pick<MalformedEntry, "raw">[] = [],
): string {
  const exported = definition ? exportPropertiesLeavingLibrary(properties, definition, { reserveColumnNames: true }) : freeKeys(properties);
  const lines: string[] = [];
  for (const key of Object.keys(exported).sort(comparePropertyKeys)) lines.push(...valueLines(key, exported[key]));
  for (const entry of malformed) lines.push(entry.raw);
  if (lines.length === 0) {
    const readsAsBlock = body.startsWith("---") && frontmatterEnd(normalizeNoteText(body)) >= 0;
    return readsAsBlock || body.charCodeAt(0) === 0xfeff ? "---\n---\n" + body : body;
  }
  return "---\n" + lines.join("\n") + "\n---\n" + body;
}

/** A note that holds its front matter verbatim: the block, then its body on the next line. */
export function writeHeldNoteFile(held: string, body: string): string {
  return held.endsWith("\n") || held === "" ? held + body : held + "\n" + body;
}

/** A file's front matter taken apart whole, for a block that cannot be read entry by entry. */
export interface WholeBlock {
  block: string;
  /** The block as a fenced yaml code block, prose a reader can see. */
  fenced: string;
  rest: string;
}

/** The file's raw block, its fenced form and the rest; null when the file has no block. */
export function splitWholeBlock(text: string): WholeBlock | null {
  const split = splitBlock(normalizeNoteText(text));
  if (split === null) return null;
  const block = split.block.endsWith("\n") ? split.block : split.block + "\n";
  return { block, fenced: fencedFrontmatter(block), rest: split.rest };
}

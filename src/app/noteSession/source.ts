// Source mode: the whole note as one text (its note file: front matter with the note's own
// properties, then the body), and that text read back into a draft by the rules that keep a
// person's words and never rewrite what they did not touch.
//
// Pure; callable from any thread.

import { readNoteFile, splitWholeBlock, writeHeldNoteFile, writeNoteFile } from "../../../shared/src/codec/noteFile";
import { hasOwnKey, putOwn } from "../../../shared/src/engine/own";
import { importPropertiesEnteringLibrary } from "../../../shared/src/library/propertyConversion";
import type { LibraryDefinition } from "../../../shared/src/libraryDefinition";
import { samePropertyMaps, type PropertyMap } from "../../../shared/src/merge/properties";
import { REASONS, type Draft } from "./types";

/** The library a note is in, as source mode needs it: none, its definition, or unreadable. */
export type SourceLibrary = { kind: "none" } | { kind: "library"; definition: LibraryDefinition } | { kind: "unreadable" };

const NO_LIBRARY: SourceLibrary = { kind: "none" };

/** The draft's source text. */
export function sourceOf(draft: Draft, library: SourceLibrary = NO_LIBRARY): string {
  if (typeof draft.heldFrontmatter === "string") return writeHeldNoteFile(draft.heldFrontmatter, draft.content);
  return writeNoteFile(draft.content, draft.properties, library.kind === "library" ? library.definition : null);
}

/**
 * A source text kept while its error stands, in the form that survives as body text: the front
 * matter wrapped as a fenced yaml block.
 */
export function heldSourceForm(text: string): string {
  const whole = splitWholeBlock(text);
  return whole === null ? text : whole.fenced + whole.rest;
}

export type SourceRead = { status: "read"; draft: Draft } | { status: "rejected"; reason: string };

function opensBlock(text: string): boolean {
  return text.startsWith("---");
}

/** Properties as the text writes them, read back: the same writer on both sides, so formatting does not count. */
function writtenProperties(properties: PropertyMap, library: SourceLibrary): PropertyMap | undefined {
  const read = readNoteFile(writeNoteFile("", properties, library.kind === "library" ? library.definition : null));
  return read.kind === "document" ? read.properties : undefined;
}

/**
 * The draft a source text makes, over the current draft:
 * 1. a note with a held block keeps a still unreadable block held and takes the rest as body; a
 *    readable text gives body and properties (mapped onto the library's columns in a library);
 * 2. otherwise a refused text, malformed entries or a "---" start without front matter is
 *    "incomplete_source";
 * 3. in a library the properties must stay as they are, only the body changes;
 * 4. elsewhere the properties come from the text, a key whose written value did not change
 *    keeping its stored value exactly.
 */
export function readSource(text: string, current: Draft, library: SourceLibrary = NO_LIBRARY): SourceRead {
  const incomplete: SourceRead = { status: "rejected", reason: REASONS.incomplete };
  if (typeof current.heldFrontmatter === "string") {
    const read = readNoteFile(text);
    if (read.kind === "refused") {
      if (read.reason !== "unparseable_frontmatter") return incomplete;
      const whole = splitWholeBlock(text);
      if (whole === null) return incomplete;
      return { status: "read", draft: { title: current.title, content: whole.rest, properties: current.properties, heldFrontmatter: whole.block } };
    }
    if (read.malformed.length > 0 || (opensBlock(text) && !read.hadFrontmatter)) return incomplete;
    if (library.kind === "unreadable") return { status: "rejected", reason: REASONS.ownership };
    const properties = library.kind === "library" ? importPropertiesEnteringLibrary(read.properties, library.definition) : read.properties;
    return { status: "read", draft: { title: current.title, content: read.body, properties } };
  }
  const read = readNoteFile(text);
  if (read.kind === "refused" || read.malformed.length > 0 || (opensBlock(text) && !read.hadFrontmatter)) return incomplete;
  if (library.kind !== "none") {
    const mine = writtenProperties(current.properties, library);
    if (library.kind === "unreadable" || mine === undefined) return { status: "rejected", reason: REASONS.ownership };
    if (!samePropertyMaps(mine, read.properties)) return { status: "rejected", reason: REASONS.sourceReadonly };
    return { status: "read", draft: { title: current.title, content: read.body, properties: current.properties } };
  }
  const properties: PropertyMap = {};
  for (const key of Object.keys(read.properties)) {
    const stored = hasOwnKey(current.properties, key) ? writtenProperties({ [key]: current.properties[key] }, library) : undefined;
    const same = stored !== undefined && samePropertyMaps({ v: stored[key] }, { v: read.properties[key] });
    putOwn(properties, key, same ? current.properties[key] : read.properties[key]);
  }
  return { status: "read", draft: { title: current.title, content: read.body, properties } };
}

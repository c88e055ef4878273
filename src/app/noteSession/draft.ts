// Drafts: cleaning, comparing, the sets and deletes a save sends, and the three-way merge of a
// draft with a stored note that changed under it.
//
// Pure; callable from any thread.

import { hasOwnKey, isPlainMap, putOwn } from "../../../shared/src/engine/own";
import { mergeText } from "../../../shared/src/engine/textMerge";
import { clonePropertyMap, mergeProperties3, samePropertyMaps } from "../../../shared/src/merge/properties";
import { noteFitsMaxBytes } from "../../../shared/src/noteSize";
import type { Draft, PropertyHints, PropertyMap } from "./types";

export const UNTITLED = "Untitled";

/** A clean copy: properties with non-blank trimmed keys, the held block only when there is one. */
export function cleanDraft(draft: Draft): Draft {
  const out: Draft = { title: draft.title, content: draft.content, properties: clonePropertyMap(draft.properties) };
  if (typeof draft.heldFrontmatter === "string") out.heldFrontmatter = draft.heldFrontmatter;
  return out;
}

/** A draft from outside (a screen, a stored exit draft): undefined when it is not one. */
export function draftArg(raw: unknown): Draft | undefined {
  if (!isPlainMap(raw)) return undefined;
  const { title, content, properties, heldFrontmatter } = raw as Record<string, unknown>;
  if (typeof title !== "string" || typeof content !== "string") return undefined;
  if (properties !== undefined && !isPlainMap(properties)) return undefined;
  if (heldFrontmatter !== undefined && typeof heldFrontmatter !== "string") return undefined;
  const out: Draft = { title, content, properties: clonePropertyMap(properties ?? {}) };
  if (heldFrontmatter !== undefined) out.heldFrontmatter = heldFrontmatter;
  return out;
}

/** Property hints from outside: undefined when they are not a map of {type, options?}. */
export function hintsArg(raw: unknown): PropertyHints | undefined {
  if (raw === undefined) return {};
  if (!isPlainMap(raw)) return undefined;
  const out: PropertyHints = {};
  for (const key of Object.keys(raw)) {
    const hint = raw[key];
    if (!isPlainMap(hint) || typeof hint["type"] !== "string") return undefined;
    const options = hint["options"];
    if (options !== undefined && !(Array.isArray(options) && options.every((o) => typeof o === "string"))) return undefined;
    putOwn(out, key, options === undefined ? { type: hint["type"] } : { type: hint["type"], options: [...(options as string[])] });
  }
  return out;
}

/** A title as the note shows it: trimmed, a blank one reading "Untitled". */
export function shownTitle(title: string): string {
  const t = title.trim();
  return t === "" ? UNTITLED : t;
}

/** Equal when title, body and held block are equal and no property differs. */
export function draftsEqual(a: Draft, b: Draft): boolean {
  return a.title === b.title && a.content === b.content && (a.heldFrontmatter ?? null) === (b.heldFrontmatter ?? null) && samePropertyMaps(a.properties, b.properties);
}

/** What a save sends for the properties: the keys set to a new value and the keys removed. */
export function propertyChanges(saved: PropertyMap, draft: PropertyMap): { sets?: PropertyMap; deletes?: string[] } {
  const sets: PropertyMap = {};
  const deletes: string[] = [];
  for (const key of Object.keys(draft)) {
    if (!hasOwnKey(saved, key) || !samePropertyMaps({ v: saved[key] }, { v: draft[key] })) putOwn(sets, key, draft[key]);
  }
  for (const key of Object.keys(saved)) if (!hasOwnKey(draft, key)) deletes.push(key);
  const out: { sets?: PropertyMap; deletes?: string[] } = {};
  if (Object.keys(sets).length > 0) out.sets = sets;
  if (deletes.length > 0) out.deletes = deletes;
  return out;
}

export type DraftMerge = { status: "merged"; draft: Draft } | { status: "too_large" };

/**
 * My draft merged with theirs over the draft both began from: the title is mine when I changed
 * it (compared trimmed, blank as "Untitled"), else theirs; properties take my value or removal
 * on the keys I changed and theirs elsewhere; the body merges line by line; the held block is
 * mine when I changed it. A merged body past the note size limit is refused.
 */
export function mergeDrafts(base: Draft, mine: Draft, theirs: Draft): DraftMerge {
  const title = shownTitle(mine.title) !== shownTitle(base.title) ? mine.title : theirs.title;
  const properties = mergeProperties3(base.properties, mine.properties, theirs.properties).properties;
  const content = mergeText(base.content, mine.content, theirs.content).content;
  if (content !== mine.content && content !== theirs.content && !noteFitsMaxBytes(content)) return { status: "too_large" };
  const held = (mine.heldFrontmatter ?? null) !== (base.heldFrontmatter ?? null) ? mine.heldFrontmatter : theirs.heldFrontmatter;
  const out: Draft = { title, content, properties };
  if (held !== undefined) out.heldFrontmatter = held;
  return { status: "merged", draft: out };
}

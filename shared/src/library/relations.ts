// Relation values: lists of links "[[" record id "]]". Reading is forgiving (a single text is
// one item, bare ids count, commas and blanks between links are nothing), but anything else
// beside the links is a stray, and a list with strays is never merged or rewritten.
//
// Pure; callable from any thread.

import { ownOf } from "../engine/own";
import { isRecordId } from "../ids";
import type { LibraryDefinition, PropertyConfig, RelationConfig } from "../libraryDefinition";
import { isEmptyPropertyValue } from "../propertyValue";
import { typeWord } from "./systemFields";

const ONE_LINK = /^\[\[([^[\]]*)\]\]$/;
const LINKS = /\[\[([^[\]]*)\]\]/g;

export function relationLink(id: string): string {
  return "[[" + id + "]]";
}

/** Whether a text is exactly one link to a record id. */
export function isRelationLink(value: unknown): boolean {
  if (typeof value !== "string") return false;
  const match = ONE_LINK.exec(value);
  return match !== null && isRecordId(match[1]);
}

/** A non-empty list whose every item is a link to a record id. */
export function isLinkList(value: unknown): boolean {
  return Array.isArray(value) && value.length > 0 && value.every(isRelationLink);
}

export interface RelationLinks {
  ids: string[];
  strays: boolean;
}

/** The ids a relation value links to, once each in order, and whether anything else is there. */
export function readRelationLinks(raw: unknown): RelationLinks {
  const ids: string[] = [];
  let strays = false;
  if (isEmptyPropertyValue(raw)) return { ids, strays };
  const add = (id: string): void => {
    if (!ids.includes(id)) ids.push(id);
  };
  for (const item of Array.isArray(raw) ? raw : [raw]) {
    if (typeof item !== "string") {
      strays = true;
      continue;
    }
    const text = item.trim();
    const one = ONE_LINK.exec(text);
    if (one !== null && isRecordId((one[1] as string).trim())) {
      add((one[1] as string).trim());
      continue;
    }
    const bare: string = text;
    if (isRecordId(bare)) {
      add(bare);
      continue;
    }
    const left = text.replace(LINKS, (link: string, inner: string) => {
      if (!isRecordId(inner.trim())) return link;
      add(inner.trim());
      return " ";
    });
    if (/[^\s,]/.test(left)) strays = true;
  }
  return { ids, strays };
}

/** Each trimmed non-empty id once, as a link. */
export function relationLinksForIds(ids: readonly string[]): string[] {
  const out: string[] = [];
  for (const raw of ids) {
    const id = raw.trim();
    if (id !== "" && !out.includes(relationLink(id))) out.push(relationLink(id));
  }
  return out;
}

export interface RelationSide {
  libraryId: string;
  key: string;
  relation: RelationConfig;
}

function relationOf(config: Readonly<PropertyConfig> | undefined): RelationConfig | undefined {
  return typeWord(config) === "relation" && config?.relation !== undefined && config.relation.libraryId !== "" ? config.relation : undefined;
}

/** The column as one side of a relation, when it is a relation naming a library. */
export function relationSide(definition: Pick<LibraryDefinition, "properties">, key: string, libraryId: string): RelationSide | null {
  const relation = relationOf(ownOf(definition.properties, key));
  return relation === undefined ? null : { libraryId, key, relation };
}

/** The column that mirrors this one in the target library; a column naming itself mirrors itself. */
export function pairedMirror(side: RelationSide, targetDefinition: Pick<LibraryDefinition, "properties"> | undefined): RelationSide | null {
  const { relation } = side;
  if (relation.libraryId === side.libraryId && (relation.mirrorKey === undefined || relation.mirrorKey === side.key)) {
    return relation.mirrorKey === side.key ? side : null;
  }
  if (relation.mirrorKey === undefined || targetDefinition === undefined) return null;
  const other = relationOf(ownOf(targetDefinition.properties, relation.mirrorKey));
  if (other === undefined || other.mirrorKey !== side.key || other.libraryId !== side.libraryId) return null;
  return { libraryId: relation.libraryId, key: relation.mirrorKey, relation: other };
}

/** One mirrored edge added or removed; null when the list already says so. */
export function applyMirrorEdge(current: readonly string[], edgeId: string, op: "add" | "remove", multi: boolean): { ids: string[]; displaced: string[] } | null {
  if (op === "remove") return current.includes(edgeId) ? { ids: current.filter((id) => id !== edgeId), displaced: [] } : null;
  if (multi) return current.includes(edgeId) ? null : { ids: [...current, edgeId], displaced: [] };
  if (current.length === 1 && current[0] === edgeId) return null;
  return { ids: [edgeId], displaced: current.filter((id) => id !== edgeId) };
}

/** Relation column key -> multi, for every live relation column. */
export function relationColumns(definition: Pick<LibraryDefinition, "properties">): Map<string, boolean> {
  const out = new Map<string, boolean>();
  for (const key of Object.keys(definition.properties)) {
    const config = definition.properties[key];
    if (typeWord(config) === "relation") out.set(key, config?.relation?.multi !== false);
  }
  return out;
}

/**
 * The three-way merge of a relation's links: theirs without what mine removed, then what mine
 * added. A single relation left with more than one id takes mine's. Null when any side holds
 * strays: such a value is not a list of links, and is not merged.
 */
export function mergeRelationLinks(base: unknown, mine: unknown, theirs: unknown, multi: boolean): string[] | null {
  const b = readRelationLinks(base);
  const m = readRelationLinks(mine);
  const t = readRelationLinks(theirs);
  if (b.strays || m.strays || t.strays) return null;
  const removed = new Set(b.ids.filter((id) => !m.ids.includes(id)));
  const out = t.ids.filter((id) => !removed.has(id));
  for (const id of m.ids) if (!b.ids.includes(id) && !out.includes(id)) out.push(id);
  return relationLinksForIds(!multi && out.length > 1 ? m.ids : out);
}


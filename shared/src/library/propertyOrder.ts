// Column order: the title first, the note body last, custom and optional system columns
// between in their given order, each optional system column at most once.
//
// Pure; callable from any thread.

import { BODY_KEY, type PropertyConfig, type PropertyConfigs, TITLE_KEY } from "../libraryDefinition";
import { objectOf, ownOf } from "../engine/own";
import { SYSTEM_KEY_OF, type SystemKind, propertySlot } from "./systemFields";

const DEFAULT_NAMES: Readonly<Record<SystemKind, string>> = Object.freeze({
  note: "Note",
  created: "Created",
  updated: "Last edited",
  created_by: "Creator",
  updated_by: "Last editor",
  archived: "Archived",
});

function nameOr(config: Readonly<PropertyConfig>, fallback: string): string {
  return typeof config.name === "string" && config.name.trim() !== "" ? config.name : fallback;
}

/** A system column's config as it is kept, and the key it is kept under. */
function systemColumn(kind: SystemKind, key: string, config: Readonly<PropertyConfig>): [string, PropertyConfig] {
  const name = nameOr(config, DEFAULT_NAMES[kind]);
  switch (kind) {
    case "note": {
      const out: PropertyConfig = { type: "note", name };
      if (config.format !== undefined) out.format = config.format;
      return [BODY_KEY, out];
    }
    case "created":
    case "updated":
      return [SYSTEM_KEY_OF[kind], { type: kind, name, format: config.format ?? "relative" }];
    case "archived":
      return [key === "" || key === TITLE_KEY ? SYSTEM_KEY_OF.archived : key, { type: "archived", name }];
    default:
      return [key, { type: kind, name }];
  }
}

/** The columns in the order every reader shows them. */
export function enforcePropertyOrder(properties: Readonly<PropertyConfigs>): PropertyConfigs {
  const title = ownOf(properties, TITLE_KEY);
  const entries = new Map<string, PropertyConfig>();
  entries.set(TITLE_KEY, title === undefined ? { name: "Title", type: "text" } : { ...title, name: "Title" });
  let note: PropertyConfig = { type: "note", name: "Note" };
  let noteSeen = false;
  const seen = new Set<SystemKind>();
  for (const key of Object.keys(properties)) {
    const config = properties[key] as PropertyConfig;
    const slot = propertySlot(key, config);
    if (slot === "title") continue;
    if (slot === "custom") {
      if (key !== BODY_KEY && !entries.has(key)) entries.set(key, config);
      continue;
    }
    if (slot === "note") {
      if (!noteSeen) note = systemColumn("note", key, config)[1];
      noteSeen = true;
      continue;
    }
    if (seen.has(slot)) continue;
    seen.add(slot);
    const [at, kept] = systemColumn(slot, key, config);
    if (at !== TITLE_KEY && at !== BODY_KEY) {
      entries.delete(at);
      entries.set(at, kept);
    }
  }
  entries.set(BODY_KEY, note);
  return objectOf(entries);
}

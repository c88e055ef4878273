// The facade's command and query table: its own members and the surface modules later parts of
// the page add. Every table is a Map, so a name from a screen or the wire (say "constructor" or
// "__proto__") never reaches an inherited member.
//
// Built once per facade; read on the page's event loop.

import { LIBRARY_COMMANDS } from "./commands/library";
import { RECORD_COMMANDS } from "./commands/records";
import type { AnyPlanned } from "./commands/planned";
import type { CommandHandler, ObservedQuery, QueryHandler, SurfaceModule } from "./types";

/** The label each command's operation shows in undo menus and sync notices. */
export const COMMAND_LABELS: Readonly<Record<string, string>> = Object.freeze({
  "bookmarks.set": "Change bookmarks",
  "tabs.setPinned": "Change pinned tabs",
  "views.setDetails": "Change view",
  "views.reorder": "Reorder views",
  "views.create": "Create view",
  "views.copy": "Copy view",
  "views.delete": "Delete view",
  "arrangements.change": "Change arrangement",
  "arrangements.reset": "Reset arrangement",
  "arrangements.edit": "Edit arrangement",
  "arrangements.save": "Save arrangement",
  "arrangements.cancel": "Cancel arrangement edit",
  "arrangements.step": "Undo in arrangement edit",
  "arrangements.addCard": "Add card",
  "filters.create": "Save filter",
  "filters.update": "Change filter",
  "filters.delete": "Delete filter",
  "notes.appendAttachment": "Attach files",
  "files.add": "Add files",
  "files.addAttachments": "Attach files",
  "files.retryUpload": "Change",
  "notes.createLibraryMember": "Create note",
  "notes.setLibraryFields": "Change properties",
  "notes.pasteLibraryCells": "Paste",
  "views.moveCard": "Move card",
  "views.moveBar": "Change date",
  "libraries.saveDefinition": "Change properties",
  "libraries.changePropertyOptions": "Change property options",
  "libraries.create": "Create library",
  "libraries.restore": "Restore library",
  "properties.renameFreeform": "Rename property",
  "properties.removeFreeform": "Remove property",
  "properties.setTypeHint": "Change property type",
  "properties.removeTypeHint": "Change property type",
  "properties.moveFreeformToColumn": "Add property to library",
  "notes.setCheckbox": "Change checkbox",
  "notes.rename": "Rename",
  "files.rename": "Rename",
  "folders.setDetails": "Change folder details",
  "folders.create": "Create folder",
  "notes.createAlias": "Create alias",
  "notes.createToLink": "Create note",
  "notes.copy": "Copy note",
  "notes.saveTemplate": "Save template",
  "notes.import": "Import",
  "notes.setOutlineCollapse": "Collapse headings",
  "archive.import": "Import",
  "archive.forgetStopped": "Change",
  "csv.import": "Import",
  "records.move": "Move",
  "records.copy": "Copy",
  "records.fetchCopyShelf": "Change",
  "records.trash": "Move to Trash",
  "records.restore": "Restore",
  "records.delete": "Delete permanently",
  "trash.empty": "Empty Trash",
  "records.setArchived": "Change archive status",
  "actions.create": "Create action",
  "actions.update": "Change action",
  "actions.run": "Change",
  "workspace.saveOpenNote": "Save the open note",
});

/** The label of a command's operation: its own, else "Change". */
export function labelOf(command: string, registry?: Registry): string {
  return registry?.notices.get(command) ?? (Object.prototype.hasOwnProperty.call(COMMAND_LABELS, command) ? (COMMAND_LABELS[command] as string) : "Change");
}

export interface Registry {
  planned: ReadonlyMap<string, AnyPlanned>;
  commands: ReadonlyMap<string, CommandHandler>;
  queries: ReadonlyMap<string, QueryHandler | ObservedQuery>;
  notices: ReadonlyMap<string, string>;
}

function ownEntries<T>(table: Readonly<Record<string, T>> | undefined): [string, T][] {
  if (table === undefined) return [];
  return Object.keys(table).map((k) => [k, table[k] as T]);
}

/**
 * The facade's own planned commands and queries with the modules merged in. A name given twice
 * (by the facade or a module) and a module command without a notice are refused as thrown errors:
 * they are a build's mistakes, found at start.
 */
export function buildRegistry(ownQueries: Readonly<Record<string, QueryHandler | ObservedQuery>>, modules: readonly SurfaceModule[] = []): Registry {
  const planned = new Map<string, AnyPlanned>([...ownEntries(RECORD_COMMANDS), ...ownEntries(LIBRARY_COMMANDS)]);
  const commands = new Map<string, CommandHandler>();
  const queries = new Map<string, QueryHandler | ObservedQuery>(ownEntries(ownQueries));
  const notices = new Map<string, string>();
  for (const [name, c] of planned) notices.set(name, c.label);
  for (const m of modules) {
    for (const [name, q] of ownEntries(m.queries)) {
      if (queries.has(name)) throw new Error("Surface member named twice: " + name);
      queries.set(name, q);
    }
    for (const [name, c] of ownEntries(m.commands)) {
      if (planned.has(name) || commands.has(name)) throw new Error("Surface member named twice: " + name);
      const notice = m.notices !== undefined && Object.prototype.hasOwnProperty.call(m.notices, name) ? m.notices[name] : undefined;
      if (typeof notice !== "string") throw new Error("Surface command without a notice: " + name);
      commands.set(name, c);
      notices.set(name, notice);
    }
  }
  return { planned, commands, queries, notices };
}

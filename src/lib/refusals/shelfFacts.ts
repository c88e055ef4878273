// What the keeper reads of one shelf: its device engine and open device, its kept refusals after
// catching up with other tabs, a note as it stands (or as it was stored once gone), its epitaph,
// folders and libraries, and the getters the Rescued record's paths read.
//
// Single-threaded: the page's event loop.

import type { DeviceEngine } from "../../../shared/src/engine/device";
import type { Pend } from "../../../shared/src/engine/disk/contract";
import { isPlainMap } from "../../../shared/src/engine/own";
import type { LibraryDefinition } from "../../../shared/src/libraryDefinition";
import { notesKindOf } from "../../../shared/src/notesApp/kinds";
import { definitionOfText } from "../../../shared/src/notesApp/mutators/common";
import { recordOf } from "../../../shared/src/records";
import { shelfCaches, type CacheDevice } from "../shelfCache";
import { openShelfOf } from "../localCommit/shelves";
import type { FolderNames, PathRows } from "./markdown";
import { noteOf, type ReasonFacts } from "./refusal";
import type { NoteNow } from "./words";

export interface OpenShelf {
  shelfId: string;
  engine: DeviceEngine;
  device: CacheDevice;
}

export function openShelf(shelfId: string): OpenShelf | undefined {
  const open = openShelfOf(shelfId);
  return open === undefined ? undefined : { shelfId, engine: open.engine, device: open.device };
}

/** The kept refusal of k after catching up with what other tabs wrote; undefined when it is no longer kept. */
export async function keptNow(engine: DeviceEngine, k: number): Promise<Pend | undefined> {
  try {
    await engine.disk.refresh();
  } catch {
    // A disk that cannot read again still answers from what it holds.
  }
  return engine.run(async () => {
    await engine.catchUp();
    return engine.refusedMap.get(k);
  });
}

function str(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

/** A row's values as the device shows them (the view), else as acknowledged. */
async function valuesOf(engine: DeviceEngine, kind: string, id: string): Promise<Record<string, unknown> | undefined> {
  const row = (await engine.row(kind, id)) ?? engine.ackedRow(kind, id);
  return row === undefined ? undefined : (recordOf(row, notesKindOf(kind)) as Record<string, unknown>);
}

export class ShelfFacts {
  /** Whose Rescued entries these are, when not the person holding the shelf now (a shelf that went away). */
  readonly person?: string;
  /** The shelf's name as the person last read it, when the page may no longer know it. */
  readonly shelfName?: string;

  constructor(readonly shelf: OpenShelf) {}

  get shelfId(): string {
    return this.shelf.shelfId;
  }

  refused(): Pend[] {
    return this.shelf.engine.refused();
  }

  /** Kept refusals of the same note after p, in order. */
  laterOf(p: Pend, noteId: string): Pend[] {
    return this.refused().filter((q) => q.k > p.k && noteOf(q) === noteId);
  }

  /** The live note row as the cache shows it. */
  liveNote(noteId: string): Record<string, unknown> | undefined {
    const row = shelfCaches.row("note", noteId, this.shelfId);
    return row === null || row.deleted === true ? undefined : (row as Record<string, unknown>);
  }

  folderRow(folderId: string): Record<string, unknown> | undefined {
    return (shelfCaches.row("folder", folderId, this.shelfId) as Record<string, unknown> | null) ?? undefined;
  }

  async epitaph(noteId: string): Promise<{ lastTitle?: string; lastPath?: string[] } | undefined> {
    const values = await valuesOf(this.shelf.engine, "epitaph", noteId);
    if (values === undefined) return undefined;
    const out: { lastTitle?: string; lastPath?: string[] } = {};
    const title = str(values["lastTitle"]);
    if (title !== undefined) out.lastTitle = title;
    if (Array.isArray(values["lastPath"])) out.lastPath = (values["lastPath"] as unknown[]).filter((s): s is string => typeof s === "string");
    return out;
  }

  /** Whether the note is known gone: a tombstone, or only an epitaph left. */
  async noteGone(noteId: string): Promise<boolean> {
    if (this.liveNote(noteId) !== undefined) return false;
    const acked = this.shelf.engine.ackedRow("note", noteId);
    if (acked !== undefined && acked.values["deleted"] === true) return true;
    return (await valuesOf(this.shelf.engine, "epitaph", noteId)) !== undefined;
  }

  /** The note as it stands now: live from the view, else as stored when gone. */
  async noteNow(noteId: string): Promise<NoteNow | undefined> {
    const live = this.liveNote(noteId);
    const values = live ?? (await valuesOf(this.shelf.engine, "note", noteId));
    if (values === undefined) return undefined;
    const out: NoteNow = {};
    const title = str(values["title"]) ?? str(values["lastTitle"]);
    if (title !== undefined) out.title = title;
    if (live !== undefined) out.body = (await this.shelf.engine.text("note", noteId, "body")) ?? "";
    if (isPlainMap(values["properties"])) out.properties = { ...(values["properties"] as Record<string, unknown>) };
    if (values["folderId"] !== undefined) out.folderId = str(values["folderId"]) ?? null;
    const library = str(values["libraryId"]);
    if (library !== undefined) out.libraryId = library;
    const held = str(values["heldFrontmatter"]);
    if (held !== undefined) out.heldFrontmatter = held;
    return out;
  }

  definition(libraryId: string | undefined): LibraryDefinition | undefined {
    if (libraryId === undefined) return undefined;
    const text = str(this.folderRow(libraryId)?.["library"]);
    if (text === undefined) return undefined;
    try {
      return definitionOfText(text);
    } catch {
      return undefined;
    }
  }

  reasonFacts(gone: ReadonlySet<string>): ReasonFacts {
    const refused = this.refused();
    return {
      noteGone: (id) => gone.has(id),
      folderCreation: (id) => refused.find((q) => q.name === "folder.create" && q.args["id"] === id),
    };
  }

  rows(): PathRows {
    return {
      folder: (id) => this.folderRow(id),
      note: (id) => this.liveNote(id),
    };
  }

  /** Folder names for a walk up: the folder as the cache shows it (its last values), else its kept creation. */
  names(): FolderNames {
    const refused = this.refused();
    return {
      nameOf: (id) => {
        const row = this.folderRow(id) ?? (this.shelf.engine.ackedRow("folder", id)?.values as Record<string, unknown> | undefined);
        const name = str(row?.["name"]);
        if (name !== undefined) return { name, parentId: str(row?.["parentId"]) ?? null };
        const made = refused.find((q) => q.name === "folder.create" && q.args["id"] === id);
        const madeName = str(made?.args["name"]);
        return madeName === undefined ? undefined : { name: madeName, parentId: str(made?.args["parentId"]) ?? null };
      },
    };
  }
}

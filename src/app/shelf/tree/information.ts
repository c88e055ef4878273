// A record's information sheet (`records.information`): its title, its page and groups of
// labelled rows. Times and people travel as values (`when`, `person`) for the screen to word in
// the person's locale; counts and sizes are worded here.
//
// Pure over the shelf read; callable from the page's event loop.

import { countWords } from "../../../../shared/src/text";
import { contentBytes } from "../../../../shared/src/hash";
import { isPlainMap } from "../../../../shared/src/engine/own";
import type { CacheRow } from "../../../lib/shelfCache";
import { filePath, folderPath, libraryPath, notePath, viewPath } from "../../../lib/nav/paths";
import type { ShelfRead } from "../read";
import type { QueryAnswer } from "../types";
import { FolderChains } from "./chains";
import { displayName, displayTitle } from "./order";
import type { TreeInput } from "./types";

export interface InfoRow {
  label: string;
  value?: string;
  when?: number | null;
  person?: string | null;
  wrap?: true;
}

const GROUPING = new Intl.NumberFormat("en-US");
const MISSING = "—";

/// A count with thousands separators.
export function formatCount(n: number): string {
  return GROUPING.format(n);
}

/// A byte size as people read it: "512 B", "12 KB", "1.5 MB", "12 MB", "1.2 GB".
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 1024) return formatCount(Math.max(0, Math.round(Number.isFinite(bytes) ? bytes : 0))) + " B";
  const kb = bytes / 1024;
  if (kb < 1024) return formatCount(Math.round(kb)) + " KB";
  const units = ["MB", "GB"] as const;
  let value = kb / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  const shown = value < 10 ? (Math.round(value * 10) / 10).toFixed(1) : formatCount(Math.round(value));
  return shown + " " + units[unit];
}

function num(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

function str(value: unknown): string | null {
  return typeof value === "string" && value !== "" ? value : null;
}

function own(map: Readonly<Record<string, CacheRow>>, id: unknown): CacheRow | undefined {
  const row = typeof id === "string" && Object.prototype.hasOwnProperty.call(map, id) ? map[id] : undefined;
  return row === undefined || row.deleted === true ? undefined : row;
}

function isLibrary(folder: CacheRow | undefined): boolean {
  return typeof folder?.["library"] === "string" && folder["library"].trim() !== "";
}

/// "/", the shelf's name, then "/" and each folder's name from the root down.
function locationOf(chains: FolderChains, folders: TreeInput["folders"], folderId: unknown, shelfName: string): string {
  const names = chains
    .chain(folderId)
    .reverse()
    .map((id) => displayName(own(folders, id)));
  return "/" + (shelfName.trim() === "" ? "Shelf" : shelfName) + names.map((n) => "/" + n).join("");
}

function readingTime(words: number): string {
  return (words === 0 ? 0 : Math.max(1, Math.ceil(words / 200))) + " min";
}

function viewedAt(input: TreeInput, kind: string, id: string): number | null {
  return input.history[kind + ":" + id]?.viewedAt ?? null;
}

export function informationOf(read: ShelfRead, input: TreeInput, args: unknown, shelfName = "Shelf"): QueryAnswer {
  const subject = isPlainMap(args) ? args["subject"] : undefined;
  const kind = isPlainMap(subject) ? subject["kind"] : undefined;
  const id = isPlainMap(subject) ? subject["id"] : undefined;
  if (typeof id !== "string" || id.trim() === "" || !["note", "file", "view", "alias", "folder", "library"].includes(kind as string)) return { status: "unavailable", reason: "bad_args" };
  const chains = new FolderChains(input.folders);
  const shelfId = read.shelfId;
  const missing: QueryAnswer = { status: "unavailable", reason: "missing" };

  if (kind === "note" || kind === "alias") {
    const note = own(input.notes, id);
    if (note === undefined) return missing;
    const location = locationOf(chains, input.folders, note["folderId"], shelfName);
    if (kind === "alias") {
      const targetId = note["aliasOf"];
      const target = own(input.notes, targetId) ?? own(input.folders, targetId) ?? own(input.files, targetId) ?? own(input.views, targetId) ?? own(input.actions, targetId);
      const targetKind =
        target === undefined ? "Missing" : own(input.notes, targetId) ? "Note" : own(input.folders, targetId) ? (isLibrary(target) ? "Library" : "Folder") : own(input.files, targetId) ? "File" : own(input.views, targetId) ? "View" : "Action";
      const pointsTo =
        target === undefined
          ? MISSING
          : targetKind === "View"
            ? displayName(own(input.folders, target["libraryId"]), "Library") + " · " + displayName(target)
            : targetKind === "Note" || targetKind === "File"
              ? displayTitle(target)
              : displayName(target);
      const inTrash = target !== undefined && chains.ofRecord(target, targetKind === "Folder" || targetKind === "Library" ? "parentId" : "folderId").trashed;
      const targetFolder = target === undefined ? undefined : targetKind === "Folder" || targetKind === "Library" ? target["parentId"] : targetKind === "View" ? target["libraryId"] : target["folderId"];
      return {
        status: "available",
        title: displayTitle(note),
        link: notePath(note.id, shelfId),
        groups: [
          [
            { label: "Points to", value: pointsTo },
            { label: "Target", value: targetKind + (inTrash ? ", in the trash" : "") },
            { label: "Target location", value: target === undefined ? MISSING : locationOf(chains, input.folders, targetFolder, shelfName), wrap: true },
          ],
          [
            { label: "Location", value: location, wrap: true },
            { label: "Created", when: num(note["createdAt"]) },
            { label: "Last viewed", when: viewedAt(input, "note", note.id) },
          ],
        ],
      };
    }
    const draft = isPlainMap(args) && isPlainMap(args["draft"]) ? args["draft"] : undefined;
    const text = typeof draft?.["text"] === "string" ? draft["text"] : undefined;
    const words = text !== undefined ? countWords(text) : (num(note["wordCount"]) ?? 0);
    const bytes = text !== undefined ? contentBytes(text) : (num(note["size"]) ?? 0);
    return {
      status: "available",
      title: typeof draft?.["title"] === "string" ? (draft["title"].trim() === "" ? "Untitled" : draft["title"].trim()) : displayTitle(note),
      link: notePath(note.id, shelfId),
      groups: [
        [
          { label: "Words", value: formatCount(words) },
          { label: "Characters", value: formatCount(text !== undefined ? [...text].length : (num(note["charCount"]) ?? bytes)) },
          { label: "Size", value: formatBytes(bytes) },
          { label: "Reading time", value: readingTime(words) },
        ],
        [
          { label: "Location", value: location, wrap: true },
          { label: "Created", when: num(note["createdAt"]) },
          { label: "Creator", person: str(note["createdBy"]) },
          { label: "Last edited", when: num(draft?.["editedAt"]) ?? num(note["contentUpdatedAt"]) ?? num(note["updatedAt"]) },
          { label: "Last editor", person: str(note["contentUpdatedBy"]) },
          { label: "Last viewed", when: viewedAt(input, "note", note.id) },
        ],
      ],
    };
  }

  if (kind === "file") {
    const file = own(input.files, id);
    if (file === undefined) return missing;
    const ext = str(file["ext"]);
    const mime = str(file["mime"]);
    const kindWord = ext !== null ? ext.toUpperCase() : mime !== null ? (mime.split("/")[0] as string).replace(/^./, (c) => c.toUpperCase()) : "File";
    const size = num(file["size"]);
    return {
      status: "available",
      title: displayTitle(file),
      link: filePath(file.id, shelfId),
      groups: [
        [
          { label: "Kind", value: kindWord },
          { label: "Media type", value: mime ?? MISSING },
          { label: "Extension", value: ext === null ? MISSING : "." + ext },
          { label: "Size", value: size === null ? MISSING : formatBytes(size) },
        ],
        [
          { label: "Location", value: locationOf(chains, input.folders, file["folderId"], shelfName), wrap: true },
          { label: "Added", when: num(file["createdAt"]) },
          { label: "Last changed", when: num(file["updatedAt"]) },
          { label: "Last viewed", when: viewedAt(input, "file", file.id) },
        ],
      ],
    };
  }

  if (kind === "view") {
    const view = own(input.views, id);
    if (view === undefined) return missing;
    const library = own(input.folders, view["libraryId"]);
    const rows = Object.keys(input.notes).filter((n) => {
      const note = input.notes[n] as CacheRow;
      return note["folderId"] === view["libraryId"] && !chains.ofRecord(note).trashed;
    }).length;
    return {
      status: "available",
      title: displayName(view),
      link: viewPath(view.id, shelfId),
      groups: [
        [
          { label: "Library", value: displayName(library, "Library") },
          { label: "Location", value: locationOf(chains, input.folders, view["libraryId"], shelfName), wrap: true },
        ],
        [
          { label: "Type", value: ((str(view["type"]) ?? "table").replace(/^./, (c) => c.toUpperCase())) },
          { label: "Rows", value: formatCount(rows) },
        ],
        [
          { label: "Created", when: num(view["createdAt"]) },
          { label: "Last changed", when: num(view["updatedAt"]) },
          { label: "Last viewed", when: viewedAt(input, "view", view.id) },
        ],
      ],
    };
  }

  const folder = own(input.folders, id);
  if (folder === undefined) return missing;
  let notes = 0;
  let below = 0;
  for (const n of Object.keys(input.notes)) {
    const note = input.notes[n] as CacheRow;
    if (chains.ofRecord(note).trashed) continue;
    if (note["folderId"] === folder.id) notes++;
    else if (chains.chain(note["folderId"]).includes(folder.id)) below++;
  }
  let folders = 0;
  let libraries = 0;
  for (const f of Object.keys(input.folders)) {
    const child = input.folders[f] as CacheRow;
    if (child.deleted === true || child["parentId"] !== folder.id || child["trashed"] === true) continue;
    if (isLibrary(child)) libraries++;
    else folders++;
  }
  const counts: InfoRow[] = [{ label: "Notes", value: formatCount(notes) }];
  if (folders > 0) counts.push({ label: "Folders", value: formatCount(folders) });
  if (libraries > 0) counts.push({ label: "Libraries", value: formatCount(libraries) });
  if (below > 0) counts.push({ label: "Notes below", value: formatCount(below) });
  if (isLibrary(folder)) {
    const views = Object.keys(input.views).filter((v) => input.views[v]?.["libraryId"] === folder.id).length;
    counts.push({ label: "Views", value: formatCount(views) });
  }
  return {
    status: "available",
    title: displayName(folder),
    link: isLibrary(folder) ? libraryPath(folder.id, shelfId) : folderPath(folder.id, shelfId),
    groups: [
      [{ label: "Location", value: locationOf(chains, input.folders, folder["parentId"], shelfName), wrap: true }],
      counts,
      [
        { label: "Last changed", when: num(folder["updatedAt"]) },
        { label: "Last viewed", when: viewedAt(input, "folder", folder.id) },
      ],
    ],
  };
}

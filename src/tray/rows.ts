// The tray panel's rows as the main page sends them (the JSON text of `tray_status`), read
// strictly: a row out of shape is left out, and the whole text out of shape is no rows.

import { OFF_STATE, type LocalCopyState, type LocalCopyStatus } from "../lib/mirror/status";

export interface TrayRow {
  readonly shelfId: string;
  readonly name: string;
  readonly on: boolean;
  readonly folder: string | null;
  readonly state: LocalCopyState;
}

const STATUSES: readonly LocalCopyStatus[] = ["off", "starting", "up-to-date", "working", "held", "waiting", "unavailable"];

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [];
}

function count(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? Math.floor(value) : 0;
}

export function parseTrayRows(text: unknown): TrayRow[] {
  if (typeof text !== "string" || text === "") return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const rows: TrayRow[] = [];
  for (const item of parsed) {
    if (typeof item !== "object" || item === null) continue;
    const r = item as Record<string, unknown>;
    if (typeof r.shelfId !== "string" || r.shelfId === "" || typeof r.name !== "string") continue;
    const status = STATUSES.includes(r.status as LocalCopyStatus) ? (r.status as LocalCopyStatus) : "off";
    const folder = typeof r.folder === "string" && r.folder !== "" ? r.folder : null;
    const heldFiles = texts(r.heldFiles);
    const tooLargeFiles = texts(r.tooLargeFiles);
    const state: LocalCopyState = {
      ...OFF_STATE,
      available: true,
      on: r.on === true,
      folder,
      status,
      held: Math.max(count(r.held), heldFiles.length),
      heldFiles,
      tooLarge: Math.max(count(r.tooLarge), tooLargeFiles.length),
      tooLargeFiles,
      problem: typeof r.problem === "string" && r.problem !== "" ? r.problem : null,
    };
    rows.push({ shelfId: r.shelfId, name: r.name, on: state.on, folder, state });
  }
  return rows;
}

/// The folder's own name (its last path part), which the shell reveals under the mirror root.
export function folderName(folder: string | null): string | null {
  if (folder === null) return null;
  const parts = folder.split("/").filter((p) => p !== "");
  return parts[parts.length - 1] ?? null;
}

/// An erase plan as the main page answers it: its JSON text, or "null" for none.
export function parsePlanText(text: unknown): unknown {
  if (typeof text !== "string") return null;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return null;
  }
}

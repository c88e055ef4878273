// Sync notices: what the service refused, grouped by the operation the person did, in words,
// with the items it touched and what can be done about each. Built from the shelf cache's
// application refusals (file refusals are the files' own notices).
//
// Pure over its inputs; callable from the page's event loop.

import type { ApplicationRefusal, CacheRow, FolderCreation } from "../../../lib/shelfCache";
import { filePath, folderPath, libraryPath, notePath, viewPath } from "../../../lib/nav/paths";
import { labelOf } from "../registry";
import { refusalWords } from "./refusals";

export type NoticeAction =
  | { readonly kind: "rename"; readonly subject: { readonly kind: string; readonly id: string } }
  | { readonly kind: "folder-details"; readonly id: string }
  /// Asks for the refused folder again (the name field, filled in); making it dismisses the notice.
  | { readonly kind: "folder-create"; readonly request: FolderCreation; readonly mutationIds: readonly string[] }
  | { readonly kind: "trash"; readonly subject: { readonly kind: string; readonly id: string } }
  | { readonly kind: "move"; readonly subject: { readonly kind: string; readonly id: string }; readonly restore?: boolean };

export interface NoticeItem {
  readonly key: string;
  readonly title: string;
  readonly href?: string;
  readonly detail?: string;
  readonly actions: readonly NoticeAction[];
}

export interface Notice {
  readonly id: string;
  readonly at?: number;
  readonly action: string;
  readonly outcome: string;
  readonly reason: string;
  readonly reasons: readonly { readonly text: string; readonly count?: number }[];
  readonly items: readonly NoticeItem[];
  readonly mutationIds: readonly string[];
  readonly acceptanceIds: readonly string[];
  readonly attachmentKeys: readonly string[];
}

/// Reads a shelf's records for the items' titles and links.
export interface NoticeReader {
  readonly shelfId: string;
  row(kind: string, id: string): CacheRow | undefined;
}

const MOVES = new Set(["records.move", "records.trash", "records.restore"]);

function str(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

function actionLabel(command: string, operation: Readonly<Record<string, unknown>>): string {
  if (command === "workspace.undo") return "Undo: " + (str(operation["label"]) ?? "Change");
  if (command === "workspace.redo") return "Redo: " + (str(operation["label"]) ?? "Change");
  if (command === "workspace.saveOpenNote" || command === "editor.save") return "Edit note";
  if (command === "editor.promote") return "Create note";
  if (command === "records.setArchived") {
    const archived = operation["archived"];
    if (archived === true) return "Archive";
    if (archived === false) return "Unarchive";
  }
  return labelOf(command);
}

function displayOf(kind: string, row: CacheRow | undefined): string | undefined {
  if (row === undefined || row.deleted === true) return undefined;
  const text = kind === "folder" || kind === "view" || kind === "action" ? str(row["name"]) : str(row["title"]);
  const blank = kind === "action" ? "Action" : kind === "view" ? "View" : "Untitled";
  return text === undefined || text.trim() === "" ? blank : text.trim();
}

function hrefOf(kind: string, row: CacheRow, shelfId: string): string | undefined {
  switch (kind) {
    case "note":
      return notePath(row.id, shelfId);
    case "folder":
      return typeof row["library"] === "string" && row["library"] !== "" ? libraryPath(row.id, shelfId) : folderPath(row.id, shelfId);
    case "file":
      return filePath(row.id, shelfId);
    case "view":
      return viewPath(row.id, shelfId);
    default:
      return undefined;
  }
}

function effectItem(refusal: ApplicationRefusal, effect: unknown, command: string, reader: NoticeReader): NoticeItem | undefined {
  const subject = (effect as { subject?: { kind?: unknown; id?: unknown } } | null)?.subject;
  const kind = str(subject?.kind);
  const id = str(subject?.id);
  if (kind === undefined || id === undefined) return undefined;
  const row = reader.row(kind, id);
  const shown = displayOf(kind, row);
  let title: string;
  if (kind === "spread") title = id === "root" ? "Arrangement of the shelf" : shown !== undefined ? "Arrangement of " + shown : "Arrangement";
  else if (kind === "filter") title = refusal.title ?? "Saved filter";
  else if (kind === "settings") title = "Property types";
  else title = shown ?? (refusal.title !== undefined && refusal.title.trim() !== "" ? refusal.title : "Untitled");
  const actions: NoticeAction[] = [];
  if ((command === "notes.rename" && kind === "note") || (command === "files.rename" && kind === "file")) actions.push({ kind: "rename", subject: { kind, id } });
  if (command === "folders.setDetails" && kind === "folder") actions.push({ kind: "folder-details", id });
  if (command === "folders.create" && kind === "folder" && refusal.folderCreation?.id === id) actions.push({ kind: "folder-create", request: refusal.folderCreation, mutationIds: [refusal.mutationId] });
  const href = row === undefined || shown === undefined ? undefined : hrefOf(kind, row, reader.shelfId);
  return { key: kind + ":" + id, title, ...(href === undefined ? {} : { href }), actions };
}

/// The notices of a shelf's refusals, newest attempt first.
export function noticesOf(refusals: readonly ApplicationRefusal[], reader: NoticeReader): Notice[] {
  const groups = new Map<string, ApplicationRefusal[]>();
  for (const r of refusals) {
    if (r.refusedFile !== undefined) continue;
    const id = str(r.operation["operationId"]) ?? r.mutationId;
    const list = groups.get(id);
    if (list === undefined) groups.set(id, [r]);
    else list.push(r);
  }
  const out: Notice[] = [];
  for (const [operationId, list] of groups) {
    const first = list[0] as ApplicationRefusal;
    const command = str(first.operation["command"]) ?? "";
    const reasons = new Map<string, number>();
    const items = new Map<string, NoticeItem>();
    let rowsRefused = 0;
    let batchFailed = false;
    for (const r of list) {
      const cause = str((r as unknown as Record<string, unknown>)["cause"]);
      const head = r.reason.split(":")[0];
      if (head === "batch_failed") batchFailed = true;
      const rows = (r as unknown as { rowRefusals?: unknown }).rowRefusals;
      if (rows !== undefined && rows !== null && typeof rows === "object" && !Array.isArray(rows)) {
        for (const [reason, keys] of Object.entries(rows as Record<string, unknown>)) {
          if (!Array.isArray(keys)) continue;
          const words = refusalWords(reason, cause);
          for (const key of keys) {
            if (typeof key !== "string") continue;
            const at = key.indexOf(":");
            const kind = key.slice(0, at);
            const id = key.slice(at + 1);
            rowsRefused++;
            if (reason !== "batch_failed") reasons.set(words, (reasons.get(words) ?? 0) + 1);
            const row = reader.row(kind, id);
            const shown = displayOf(kind, row);
            const href = row === undefined || shown === undefined ? undefined : hrefOf(kind, row, reader.shelfId);
            if (!items.has(key)) items.set(key, { key, title: shown ?? "Untitled", ...(href === undefined ? {} : { href }), detail: words, actions: [] });
          }
        }
      } else {
        const words = refusalWords(r.reason, cause);
        if (!reasons.has(words)) reasons.set(words, 0);
      }
      for (const effect of r.effects) {
        const item = effectItem(r, effect, command, reader);
        if (item !== undefined && !items.has(item.key)) items.set(item.key, item);
      }
    }
    const verb = command === "records.delete" || command === "trash.empty" ? "get deleted" : MOVES.has(command) ? "move" : "change";
    const outcome = batchFailed
      ? "The server could not finish it."
      : rowsRefused > 0
        ? rowsRefused.toLocaleString("en-US") + (rowsRefused === 1 ? " item did not " : " items did not ") + verb
        : "The change did not sync.";
    const reasonList = [...reasons].map(([text, count]) => (count > 0 ? { text, count } : { text }));
    const ats = list.map((r) => r.at).filter((at) => Number.isFinite(at) && at > 0);
    out.push({
      id: "operation:" + operationId,
      ...(ats.length > 0 ? { at: Math.min(...ats) } : {}),
      action: actionLabel(command, first.operation),
      outcome,
      reason: reasonList.length === 1 ? (reasonList[0] as { text: string }).text : reasonList.length === 0 ? "It did not sync." : "Several reasons.",
      reasons: reasonList,
      items: [...items.values()],
      mutationIds: [...new Set(list.map((r) => r.mutationId))],
      acceptanceIds: [],
      attachmentKeys: [],
    });
  }
  return out.sort((a, b) => (b.at ?? -Infinity) - (a.at ?? -Infinity) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

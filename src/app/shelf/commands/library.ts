// Commands on a library's views and the shelf's saved filters.
//
// Pure over the shelf read; callable from the page's event loop.

import { isTableViewType, normalizeIcon } from "../../../../shared/src/text";
import type { CacheRow } from "../../../lib/shelfCache";
import type { ShelfRead } from "../read";
import type { PlannedWrite, WritePlan } from "../types";
import { argsOf, isId, optionalIcon, optionalString, own } from "./args";
import { noOp, planned, rejected, type AnyPlanned } from "./planned";

/** Why a library cannot be changed: missing, deleted, not a library or in the trash; no structure right; not loaded. */
function libraryRefusal(read: ShelfRead, libraryId: string): string | undefined {
  if (!read.loaded) return "loading";
  const f = read.folder(libraryId);
  if (f === undefined || typeof f.library !== "string" || f.library.trim() === "" || f.trashed === true) return "library_unavailable";
  return read.may(libraryId, "structure") ? undefined : "no_grant";
}

function viewsOf(read: ShelfRead, libraryId: string): CacheRow[] {
  return read
    .rows("view")
    .filter((v) => v.libraryId === libraryId)
    .sort((a, b) => Number(a.rank ?? 0) - Number(b.rank ?? 0) || a.id.localeCompare(b.id));
}

function configOf(view: CacheRow): Record<string, unknown> {
  if (typeof view.config !== "string") return {};
  try {
    const parsed: unknown = JSON.parse(view.config);
    return parsed !== null && typeof parsed === "object" && !Array.isArray(parsed) ? { ...(parsed as Record<string, unknown>) } : {};
  } catch {
    return {};
  }
}

/** The name, else the name followed by " 2", " 3", ..., free among the names (ignoring case). */
export function uniqueName(name: string, taken: readonly unknown[]): string {
  const used = new Set(taken.filter((t): t is string => typeof t === "string").map((t) => t.toLowerCase()));
  if (!used.has(name.toLowerCase())) return name;
  for (let n = 2; ; n++) if (!used.has((name + " " + n).toLowerCase())) return name + " " + n;
}

const viewsSetDetails = planned<{ viewId: string; name: string | undefined; icon: string | null | undefined }>({
  label: "Change view",
  check: (raw) => {
    const a = argsOf(raw);
    if (a === undefined || !isId(own(a, "viewId"))) return undefined;
    const name = optionalString(a, "name");
    const icon = optionalIcon(a);
    if (!name.ok || !icon.ok) return undefined;
    return { viewId: own(a, "viewId") as string, name: name.value, icon: icon.value };
  },
  plan: (read, a) => {
    if (!read.loaded) return rejected("loading");
    const view = read.live("view", a.viewId);
    if (view === undefined) return noOp("missing");
    const refusal = libraryRefusal(read, String(view.libraryId));
    if (refusal !== undefined) return rejected(refusal);
    const args: Record<string, unknown> = { id: view.id, baseRev: view.rev };
    const name = a.name?.trim();
    if (name !== undefined && name !== "" && name !== view.name) args.name = name;
    if (a.icon !== undefined) {
      const config = configOf(view);
      const icon = a.icon === null ? undefined : normalizeIcon(a.icon);
      if (icon !== config.icon) {
        if (icon === undefined) delete config.icon;
        else config.icon = icon;
        args.config = JSON.stringify(config);
      }
    }
    if (args.name === undefined && args.config === undefined) return noOp("unchanged");
    return { writes: [{ name: "view.update", subject: { kind: "view", id: view.id }, args }], refusals: [] };
  },
});

const viewsReorder = planned<{ libraryId: string; viewIds: string[] }>({
  label: "Reorder views",
  check: (raw) => {
    const a = argsOf(raw);
    const ids = a === undefined ? undefined : own(a, "viewIds");
    if (a === undefined || !isId(own(a, "libraryId")) || !Array.isArray(ids) || ids.length === 0 || !ids.every(isId)) return undefined;
    if (new Set(ids).size !== ids.length) return undefined;
    return { libraryId: own(a, "libraryId") as string, viewIds: [...(ids as string[])] };
  },
  plan: (read, a) => {
    const refusal = libraryRefusal(read, a.libraryId);
    if (refusal !== undefined) return rejected(refusal);
    const views = viewsOf(read, a.libraryId);
    const live = new Set(views.map((v) => v.id));
    if (live.size !== a.viewIds.length || !a.viewIds.every((id) => live.has(id))) return rejected("views_changed");
    const writes: PlannedWrite[] = [];
    a.viewIds.forEach((id, index) => {
      const v = read.live("view", id) as CacheRow;
      if (v.rank !== index) writes.push({ name: "view.update", subject: { kind: "view", id }, args: { id, baseRev: v.rev, rank: index } });
    });
    return writes.length === 0 ? noOp("unchanged") : { writes, refusals: [] };
  },
});

const viewsCopy = planned<{ id: string; viewId: string }>({
  label: "Copy view",
  check: (raw, mint) => {
    const a = argsOf(raw);
    if (a === undefined || !isId(own(a, "viewId"))) return undefined;
    return { id: mint(), viewId: own(a, "viewId") as string };
  },
  plan: (read, a) => {
    if (!read.loaded) return rejected("loading");
    const view = read.live("view", a.viewId);
    if (view === undefined) return rejected("view_unavailable");
    const libraryId = String(view.libraryId);
    const refusal = libraryRefusal(read, libraryId);
    if (refusal !== undefined) return rejected(refusal);
    const views = viewsOf(read, libraryId);
    const source = typeof view.name === "string" && view.name.trim() !== "" ? view.name.trim() : "View";
    const rank = Number(view.rank ?? 0);
    const higher = views.map((v) => Number(v.rank ?? 0)).filter((r) => r > rank);
    const next = higher.length === 0 ? rank + 1 : (rank + Math.min(...higher)) / 2;
    const args: Record<string, unknown> = { id: a.id, libraryId, type: view.type, name: uniqueName(source, views.map((v) => v.name)), rank: next };
    if (view.config !== undefined) args.config = view.config;
    return { writes: [{ name: "view.create", subject: { kind: "view", id: a.id }, args }], refusals: [] };
  },
});

const viewsDelete = planned<{ viewId: string }>({
  label: "Delete view",
  check: (raw) => {
    const a = argsOf(raw);
    if (a === undefined || !isId(own(a, "viewId"))) return undefined;
    return { viewId: own(a, "viewId") as string };
  },
  plan: (read, a) => {
    if (!read.loaded) return rejected("loading");
    const view = read.live("view", a.viewId);
    if (view === undefined) return noOp("missing");
    const libraryId = String(view.libraryId);
    const refusal = libraryRefusal(read, libraryId);
    if (refusal !== undefined) return rejected(refusal);
    const views = viewsOf(read, libraryId);
    if (views.length <= 1) return rejected("last_view");
    if (isTableViewType(view.type) && !views.some((v) => v.id !== view.id && isTableViewType(v.type))) return rejected("last_table");
    return { writes: [{ name: "view.delete", subject: { kind: "view", id: view.id }, args: { id: view.id, baseRev: view.rev } }], refusals: [], marksBack: { viewId: view.id } };
  },
});

function rulesOk(value: unknown): value is Record<string, unknown>[] {
  return Array.isArray(value) && value.every((r) => r !== null && typeof r === "object" && !Array.isArray(r));
}

const filtersCreate = planned<{ id: string; name: string; icon: string | null | undefined; rules: Record<string, unknown>[] }>({
  label: "Save filter",
  check: (raw, mint) => {
    const a = argsOf(raw);
    if (a === undefined || typeof own(a, "name") !== "string" || !rulesOk(own(a, "rules"))) return undefined;
    const icon = optionalIcon(a);
    if (!icon.ok) return undefined;
    return { id: mint(), name: own(a, "name") as string, icon: icon.value, rules: own(a, "rules") as Record<string, unknown>[] };
  },
  plan: (read, a) => {
    if (!read.loaded) return rejected("loading");
    if (!read.may(null, "structure")) return rejected("no_grant");
    const ranks = read.rows("filter").map((f) => Number(f.rank ?? 0));
    const args: Record<string, unknown> = { id: a.id, name: a.name.trim() || "Untitled filter", rules: JSON.stringify(a.rules), rank: ranks.length === 0 ? 0 : Math.max(...ranks) + 1 };
    const icon = typeof a.icon === "string" ? normalizeIcon(a.icon) : undefined;
    if (icon !== undefined) args.icon = icon;
    return { writes: [{ name: "filter.create", subject: { kind: "filter", id: a.id }, args }], refusals: [] };
  },
});

const filtersUpdate = planned<{ filterId: string; name: string | undefined; icon: string | null | undefined; rules: Record<string, unknown>[] | undefined }>({
  label: "Change filter",
  check: (raw) => {
    const a = argsOf(raw);
    if (a === undefined || !isId(own(a, "filterId"))) return undefined;
    const name = optionalString(a, "name");
    const icon = optionalIcon(a);
    const rules = own(a, "rules");
    if (!name.ok || !icon.ok || (rules !== undefined && !rulesOk(rules))) return undefined;
    return { filterId: own(a, "filterId") as string, name: name.value, icon: icon.value, rules: rules as Record<string, unknown>[] | undefined };
  },
  plan: (read, a) => {
    if (!read.loaded) return rejected("loading");
    if (!read.may(null, "structure")) return rejected("no_grant");
    const filter = read.live("filter", a.filterId);
    if (filter === undefined) return noOp("missing");
    const args: Record<string, unknown> = { id: filter.id, baseRev: filter.rev };
    const name = a.name?.trim();
    if (name !== undefined && name !== "" && name !== filter.name) args.name = name;
    if (a.icon !== undefined) {
      const icon = a.icon === null ? undefined : normalizeIcon(a.icon);
      if (icon !== filter.icon) args.icon = icon ?? "";
    }
    if (a.rules !== undefined) {
      const rules = JSON.stringify(a.rules);
      if (rules !== filter.rules) args.rules = rules;
    }
    if (Object.keys(args).length === 2) return noOp("unchanged");
    return { writes: [{ name: "filter.update", subject: { kind: "filter", id: filter.id }, args }], refusals: [] };
  },
});

const filtersDelete = planned<{ filterId: string }>({
  label: "Delete filter",
  check: (raw) => {
    const a = argsOf(raw);
    if (a === undefined || !isId(own(a, "filterId"))) return undefined;
    return { filterId: own(a, "filterId") as string };
  },
  plan: (read, a) => {
    if (!read.loaded) return rejected("loading");
    if (!read.may(null, "structure")) return rejected("no_grant");
    const filter = read.live("filter", a.filterId);
    if (filter === undefined) return noOp("missing");
    return { writes: [{ name: "filter.delete", subject: { kind: "filter", id: filter.id }, args: { id: filter.id, baseRev: filter.rev } }], refusals: [] };
  },
});

export const LIBRARY_COMMANDS: Readonly<Record<string, AnyPlanned>> = {
  "views.setDetails": viewsSetDetails,
  "views.reorder": viewsReorder,
  "views.copy": viewsCopy,
  "views.delete": viewsDelete,
  "filters.create": filtersCreate,
  "filters.update": filtersUpdate,
  "filters.delete": filtersDelete,
};

export type { WritePlan };

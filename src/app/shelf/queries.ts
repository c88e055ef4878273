// The facade's read side: named queries answered once (`query`) or as observable reads
// (`observe`) whose snapshot keeps its object until the answer really changes, so screens
// re-render only on real change. Queries never write, and never throw to a screen except for an
// unknown name.
//
// Single-threaded: the page's event loop.

import { shelfCaches } from "../../lib/shelfCache";
import { frozenCopy } from "./freeze";
import { observable } from "./observable";
import type { Registry } from "./registry";
import type { ObservedQuery, QueryAnswer, QueryHandler, Scope, ShelfPorts } from "./types";

export const UNKNOWN_QUERY = "Unknown application query";

function isObserved(q: QueryHandler | ObservedQuery): q is ObservedQuery {
  return typeof q === "object";
}

export interface NotUploadedFile {
  key: string;
  name: string;
  why: "deleted" | "folder_deleted" | "no_access" | "refused";
  folderId?: string | null;
  at: number;
  mutationIds: string[];
}

const NO_ACCESS = new Set(["no_grant", "read_only", "owner_only"]);

/** The files of this shelf and account whose creation or bytes the service refused, one entry per file. */
export function filesNotUploaded(scope: Scope): NotUploadedFile[] {
  const refusals = shelfCaches
    .applicationRefusals(scope.shelfId)
    .filter((r) => r.refusedFile !== undefined && (r.ownScope === true || (r.operation.scope as { accountId?: unknown } | undefined)?.accountId === scope.accountId))
    .sort((a, b) => a.at - b.at);
  const byFile = new Map<string, NotUploadedFile>();
  for (const r of refusals) {
    const file = r.refusedFile as NonNullable<typeof r.refusedFile>;
    const key = "file:" + scope.shelfId + ":" + file.id;
    const title = shelfCaches.row("file", file.id, scope.shelfId)?.title;
    const named = r.title ?? (typeof title === "string" && title.trim() !== "" ? title : undefined);
    const why: NotUploadedFile["why"] = r.reason === "deleted" ? (file.change === "bytes" ? "deleted" : "folder_deleted") : NO_ACCESS.has(r.reason) ? "no_access" : "refused";
    let entry = byFile.get(key);
    if (entry === undefined) byFile.set(key, (entry = { key, name: "Untitled", why, at: 0, mutationIds: [] }));
    // Refusals come oldest first: a newer one gives the why and time, and its name when it has one.
    entry.why = why;
    entry.at = Math.max(entry.at, r.at);
    if (named !== undefined) entry.name = named;
    if (file.change === "add") entry.folderId = file.folderId;
    if (!entry.mutationIds.includes(r.mutationId)) entry.mutationIds.push(r.mutationId);
  }
  return [...byFile.values()].sort((a, b) => a.at - b.at || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
}

/** The facade's own queries. */
export const OWN_QUERIES: Readonly<Record<string, QueryHandler>> = Object.freeze({
  "files.notUploaded": (_args: unknown, _ports: ShelfPorts, scope: Scope): QueryAnswer => ({ status: "available", files: filesNotUploaded(scope) }),
});

export interface QuerySide {
  query: (name: string, args?: unknown) => QueryAnswer;
  observe: (name: string, args?: unknown) => { getSnapshot: () => QueryAnswer; subscribe: (onChange: () => void) => () => void };
}

/** Copies plain arguments so a screen changing its own object later changes no read. */
function copyArgs(args: unknown): unknown {
  return args === undefined ? undefined : (JSON.parse(JSON.stringify(args)) as unknown);
}

export function querySide(registry: Registry, ports: ShelfPorts, scope: Scope, isCurrent: () => boolean): QuerySide {
  const find = (name: string): QueryHandler | ObservedQuery => {
    const q = typeof name === "string" ? registry.queries.get(name) : undefined;
    if (q === undefined) throw new Error(UNKNOWN_QUERY);
    return q;
  };
  const answer = (q: QueryHandler | ObservedQuery, args: unknown): QueryAnswer => {
    if (!isCurrent()) return frozenCopy({ status: "unavailable", reason: "stale_session" });
    try {
      const out = (isObserved(q) ? q.query : q)(args, ports, scope);
      return isObserved(q) && q.frozen === true && Object.isFrozen(out) ? out : frozenCopy(out);
    } catch {
      return frozenCopy({ status: "error", reason: "read_failed" });
    }
  };
  const query = (name: string, args?: unknown): QueryAnswer => answer(find(name), args);
  const observe = (name: string, rawArgs?: unknown): ReturnType<QuerySide["observe"]> => {
    const q = find(name);
    const args = copyArgs(rawArgs);
    return observable(
      () => answer(q, args),
      (onChange) => (isObserved(q) ? q.subscribe(args, ports, scope, onChange) : ports.subscribeReads(onChange)),
      isObserved(q) ? q.equal : undefined,
    );
  };
  return { query, observe };
}

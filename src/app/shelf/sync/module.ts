// The sync side of the shelf facade: `sync.status`, `sync.notices`, `operations.sync`,
// `bookmarks.sync`, `shelf.listing` and `attachments.failed` as a surface module, and the calls
// that act on them: syncing now, catching up, and acknowledging refusals the person has seen.
//
// The page's event loop.

import { getAuthUserId, sessionWasEnded, withShelf } from "../../../lib/authScope";
import { localCommitPorts, withReplica } from "../../../lib/localCommit";
import { openShelfOf, orderOfMid } from "../../../lib/localCommit/shelves";
import { WireSessionRefused } from "../../../lib/engine/registry/names";
import { shelfCacheBridge, shelfCaches, type ApplicationRefusal } from "../../../lib/shelfCache";
import { pageLocalStorage } from "../../../lib/ui/settings";
import { filesNotUploaded } from "../queries";
import { shelfListing } from "../tree/input";
import type { ObservedQuery, QueryAnswer, Scope, ShelfPorts, SurfaceModule } from "../types";
import { noticesOf } from "./notices";
import { allStatuses, sourceHolding, subscribeSyncSources } from "./sources";
import { syncStatusOf } from "./status";
import type { SyncStatus } from "./types";

/// The device-full signal, when the page has one (the registry's room signal).
let deviceFull: () => false | string = () => false;
export function setDeviceFullSignal(read: () => false | string): void {
  deviceFull = read;
}

function browserOffline(): boolean {
  return typeof navigator !== "undefined" && navigator.onLine === false;
}

/// The sync status of the scope's shelf now.
export function syncStatus(scope: Scope): SyncStatus {
  const deviceOnly = localCommitPorts().isDeviceShelf(scope.shelfId);
  const uid = getAuthUserId();
  return syncStatusOf({
    shelfId: scope.shelfId,
    leader: allStatuses().get(scope.shelfId),
    pending: shelfCaches.pending(scope.shelfId),
    others: allStatuses(),
    deviceOnly,
    signedOut: !deviceOnly && (uid === null || sessionWasEnded(uid)),
    browserOffline: browserOffline(),
    notUploaded: filesNotUploaded(scope).length,
    deviceFull: deviceFull(),
    store: pageLocalStorage(),
  });
}

/// The refusals of the scope's shelf and account, not the files' own.
function refusalsOf(scope: Scope): ApplicationRefusal[] {
  return shelfCaches
    .applicationRefusals(scope.shelfId)
    .filter((r) => r.ownScope === true || (r.operation["scope"] as { accountId?: unknown } | undefined)?.accountId === scope.accountId);
}

function followAll(ports: ShelfPorts, onChange: () => void): () => void {
  const stops = [ports.subscribeReads(onChange), subscribeSyncSources(onChange)];
  if (typeof window !== "undefined") {
    window.addEventListener("online", onChange);
    window.addEventListener("offline", onChange);
  }
  return () => {
    for (const stop of stops) stop();
    if (typeof window !== "undefined") {
      window.removeEventListener("online", onChange);
      window.removeEventListener("offline", onChange);
    }
  };
}

const statusQuery: ObservedQuery = {
  query: (_args, _ports, scope) => ({ status: "available", ...syncStatus(scope) }) as unknown as QueryAnswer,
  subscribe: (_args, ports, _scope, onChange) => followAll(ports, onChange),
};

const noticesQuery: ObservedQuery = {
  query: (_args, _ports, scope) => {
    const notices = noticesOf(refusalsOf(scope), { shelfId: scope.shelfId, row: (kind, id) => shelfCaches.row(kind, id, scope.shelfId) ?? undefined });
    return { status: "available", notices } as unknown as QueryAnswer;
  },
  subscribe: (_args, ports, _scope, onChange) => ports.subscribeReads(onChange),
};

const operationsQuery: ObservedQuery = {
  query: (args, _ports, scope) => {
    const operationId = typeof args === "object" && args !== null ? (args as Record<string, unknown>)["operationId"] : undefined;
    if (operationId !== undefined && typeof operationId !== "string") return { status: "unavailable", reason: "bad_args" };
    const mine = (op: unknown) => operationId === undefined || (op as { operationId?: unknown } | undefined)?.operationId === operationId;
    const pending = shelfCaches
      .pending(scope.shelfId)
      .filter((p) => p.committedSeq === undefined && mine((p["application"] as { operation?: unknown } | undefined)?.operation))
      .map((p) => ({ mutationId: p.id, name: p.name, at: p.at, state: p.held === true ? "held" : "queued" }));
    const refused = refusalsOf(scope).filter((r) => mine(r.operation));
    return { status: "available", pending, refused } as unknown as QueryAnswer;
  },
  subscribe: (_args, ports, _scope, onChange) => ports.subscribeReads(onChange),
};

/// The sync queries, for the facade's modules.
export const SYNC_MODULE: SurfaceModule = Object.freeze({
  queries: Object.freeze({
    "sync.status": statusQuery,
    "sync.notices": noticesQuery,
    "operations.sync": operationsQuery,
    // The person's marks sync on their own shelf; until marks are on the page nothing is owed.
    "bookmarks.sync": () => ({ status: "available", pending: [], refused: [] }),
    "shelf.listing": (_args: unknown, _ports: ShelfPorts, scope: Scope) => ({ status: "available", state: shelfListing(scope.shelfId) ? "listing" : "complete" }),
    // Attachments come with the files of a shelf; none fail before then.
    "attachments.failed": () => ({ status: "available", items: [] }),
  }),
});

export type SyncNowAnswer = { status: "already_syncing" | "started" | "signed_out" | "unreachable" };

/// Syncs the shelf now: a forced exchange unless one runs with nothing pending.
export async function syncNow(scope: Scope): Promise<SyncNowAnswer> {
  const status = syncStatus(scope);
  if (status.signedOut) return { status: "signed_out" };
  if (status.state === "syncing" && status.pendingCount === 0) return { status: "already_syncing" };
  const source = sourceHolding(scope.shelfId);
  if (source === undefined) return { status: "unreachable" };
  // The exchange runs on; the line follows its statuses.
  void source.syncNow(scope.shelfId).catch(() => undefined);
  return { status: "started" };
}

/// Reads what the service has for the shelf now and waits for it.
export async function catchUp(scope: Scope): Promise<{ status: string }> {
  const source = sourceHolding(scope.shelfId);
  if (source === undefined) return { status: "unreachable" };
  try {
    await source.syncNow(scope.shelfId);
    return { status: "caught_up" };
  } catch (e) {
    return { status: e instanceof WireSessionRefused ? "signed_out" : "unreachable" };
  }
}

/// Drops refusals the person has seen: only this account's refusals of this shelf.
export async function acknowledgeRefusals(scope: Scope, args: { mutationIds?: unknown }): Promise<{ status: "acknowledged"; mutationIds: string[] } | { status: "rejected"; reason: string }> {
  const ids = args.mutationIds;
  if (!Array.isArray(ids) || !ids.every((id) => typeof id === "string" && id !== "")) return { status: "rejected", reason: "bad_args" };
  if (!shelfCaches.hydrated(scope.shelfId)) return { status: "rejected", reason: "loading" };
  const mine = new Set(refusalsOf(scope).map((r) => r.mutationId));
  const wanted = [...new Set(ids as string[])].filter((id) => mine.has(id));
  try {
    const dropped = await withShelf(scope.shelfId, () =>
      withReplica(async () => {
        const shelf = openShelfOf(scope.shelfId);
        if (shelf === undefined) return [] as string[];
        const out: string[] = [];
        for (const mid of wanted) {
          const k = orderOfMid(mid);
          if (!Number.isFinite(k)) continue;
          await shelf.engine.dismiss(k);
          out.push(mid);
        }
        return out;
      }),
    );
    await shelfCacheBridge.settle(scope.shelfId);
    return { status: "acknowledged", mutationIds: dropped };
  } catch {
    return { status: "rejected", reason: "stale_session" };
  }
}

/// Refused marks of the account: none before marks are on the page.
export async function acknowledgeBookmarkRefusals(_scope: Scope, _args: { acceptanceIds?: unknown }): Promise<{ status: "acknowledged" }> {
  return { status: "acknowledged" };
}

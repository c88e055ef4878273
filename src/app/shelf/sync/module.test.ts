// The sync queries through the facade over a real device engine bound to the shelf cache, with
// a status source standing in for the shelf's registry: pending changes read from the cache,
// the leader's status, the kept last sync time, and syncNow's answers.

import { afterEach, expect, test } from "vitest";
import { commitLocalMany, configureLocalCommit } from "../../../lib/localCommit";
import { openTestShelf, type TestShelf } from "../../../lib/localCommit/shelf.test-support";
import type { LeaderStatus } from "../../../lib/engine/leader/status";
import { shelfCacheBridge } from "../../../lib/shelfCache";
import { createShelfApplication } from "../index";
import { statusLine } from "./line";
import { SYNC_MODULE, syncNow } from "./module";
import { addSyncSource, type SyncSource } from "./sources";
import type { SyncStatus } from "./types";

// The page's local storage, as a plain map (Node has none).
const stored = new Map<string, string>();
(globalThis as { localStorage?: unknown }).localStorage ??= { getItem: (k: string) => stored.get(k) ?? null, setItem: (k: string, v: string) => void stored.set(k, v) };

let open: TestShelf | undefined;
let removeSource: (() => void) | undefined;
afterEach(() => {
  open?.detach();
  removeSource?.();
  configureLocalCommit({});
});

function fakeSource(shelfId: string): SyncSource & { tell(status: LeaderStatus): void; asked: number } {
  const statuses = new Map<string, LeaderStatus>();
  const listeners = new Set<() => void>();
  const source = {
    asked: 0,
    statuses: () => statuses,
    subscribe: (fn: () => void) => (listeners.add(fn), () => void listeners.delete(fn)),
    holds: (id: string) => id === shelfId,
    syncNow: async () => void source.asked++,
    tell(status: LeaderStatus) {
      statuses.set(shelfId, status);
      for (const fn of [...listeners]) fn();
    },
  };
  return source;
}

test("a pending change, then the leader's word that the shelf synced", async () => {
  const S = "SY1";
  open = await openTestShelf(S);
  const source = fakeSource(S);
  removeSource = addSyncSource(source);
  const app = createShelfApplication(S, { modules: [SYNC_MODULE] });
  const status = app.observe("sync.status");
  let told = 0;
  const stop = status.subscribe(() => told++);

  await commitLocalMany([{ name: "note.create", args: { id: "0000000000000000000000N001", folderId: null, title: "One", content: "" } }], S);
  await shelfCacheBridge.settle(S);
  const pending = status.getSnapshot() as unknown as SyncStatus;
  expect(pending).toMatchObject({ state: "pending", pendingCount: 1, signedOut: false, deviceOnly: false });
  expect(statusLine(pending, Date.now()).text).toBe("1 pending");

  source.tell({ owed: 0, refused: 0, offline: true, retrying: false, held: false });
  expect(told).toBeGreaterThan(0);
  expect(statusLine(status.getSnapshot() as unknown as SyncStatus, Date.now()).text).toBe("1 pending · Offline");

  const at = Date.now() - 5 * 60_000;
  source.tell({ owed: 0, refused: 0, offline: false, retrying: false, held: false, syncedAt: at });
  expect((status.getSnapshot() as unknown as SyncStatus).lastSyncAt).toBe(at);
  expect(stored.get("tg:syncedAt:" + S)).toBe(String(at));

  expect(await syncNow(app.scope)).toEqual({ status: "started" });
  expect(source.asked).toBe(1);
  stop();
});

test("sync.notices and operations.sync answer empty lists on a shelf with nothing refused", async () => {
  const S = "SY2";
  open = await openTestShelf(S);
  const app = createShelfApplication(S, { modules: [SYNC_MODULE] });
  expect(app.query("sync.notices")).toEqual({ status: "available", notices: [] });
  expect(app.query("operations.sync")).toEqual({ status: "available", pending: [], refused: [] });
  expect(app.query("operations.sync", { operationId: 7 })).toEqual({ status: "unavailable", reason: "bad_args" });
  expect(app.query("shelf.listing")).toEqual({ status: "available", state: "listing" });
});

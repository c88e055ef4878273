// The store's table: each write from each state, its answer and the state after, and the list's
// own rules. Run under fake-indexeddb (store.test.ts), and in the real window's WebKit IndexedDB
// by a page script (tests/window/deviceStore.window.ts).

import { DeviceShelfStore } from "./store";
import { DEVICE_DB, DEVICE_DB_VERSION, SHELVES_STORE, type DeviceShelfEntry } from "./types";

type Start = "absent" | "ready" | "ready+stopping" | "copying" | "converting" | "deleting" | "deleted" | "converted" | "settled";

export interface StoreCase {
  name: string;
  from: Start;
  write: (store: DeviceShelfStore) => Promise<unknown>;
  answer: unknown;
  /** The entry after: its state (and the fields that matter), or "absent". */
  after: string;
}

const ID = "A00000000000X";
const w = (fn: (store: DeviceShelfStore) => Promise<unknown>) => fn;

function seed(from: Start): DeviceShelfEntry | undefined {
  const base = { shelfId: ID, name: "Trip", createdAt: 5 };
  switch (from) {
    case "absent":
      return undefined;
    case "ready+stopping":
      return { ...base, state: "ready", stopping: true };
    case "converting":
      return { ...base, state: "converting", syncedBy: "u1", run: "r1" };
    case "converted":
      return { ...base, state: "converted", syncedBy: "u1", syncedAs: "B00000000000X", plan: { head: 3, oldestSeq: 1 } };
    case "settled":
      return { ...base, name: "", state: "converted", syncedBy: "u1", settled: true };
    case "deleted":
      return { ...base, name: "", state: "deleted" };
    default:
      return { ...base, state: from };
  }
}

/** A compact picture of the entry: state, then the fields a move or a build leaves. */
export function describeEntry(entry: DeviceShelfEntry | undefined): string {
  if (entry === undefined) return "absent";
  const marks = (["stopping", "gaveUp", "settled"] as const).filter((key) => entry[key] === true);
  const values = (["syncedBy", "run", "syncedAs"] as const).filter((key) => entry[key] !== undefined).map((key) => key + "=" + String(entry[key]));
  const extra = [...marks, ...values, ...(entry.stopOwed === undefined ? [] : ["owed=" + entry.stopOwed.run]), ...(entry.syncFault === undefined ? [] : ["fault"])];
  return [entry.state + (entry.name === "" ? "" : ":" + entry.name), ...extra].join(" ");
}

export const STORE_CASES: StoreCase[] = [
  { name: "rename a ready shelf", from: "ready", write: w((s) => s.rename(ID, "Plans")), answer: true, after: "ready:Plans" },
  { name: "rename to the same name still writes", from: "ready", write: w((s) => s.rename(ID, "Trip")), answer: true, after: "ready:Trip" },
  { name: "rename an absent shelf", from: "absent", write: w((s) => s.rename(ID, "Plans")), answer: false, after: "absent" },
  { name: "rename a deleting shelf", from: "deleting", write: w((s) => s.rename(ID, "Plans")), answer: false, after: "deleting:Trip" },
  { name: "rename a retired shelf", from: "deleted", write: w((s) => s.rename(ID, "Plans")), answer: false, after: "deleted" },
  { name: "rename a settled move", from: "settled", write: w((s) => s.rename(ID, "Plans")), answer: false, after: "converted settled syncedBy=u1" },
  { name: "finish a build", from: "copying", write: w((s) => s.finishCopying(ID)), answer: true, after: "ready:Trip" },
  { name: "finish a build to an account", from: "copying", write: w((s) => s.finishCopying(ID, { syncedBy: "u1", run: "r9" })), answer: true, after: "converting:Trip syncedBy=u1 run=r9" },
  { name: "finish a build of a ready shelf", from: "ready", write: w((s) => s.finishCopying(ID)), answer: false, after: "ready:Trip" },
  { name: "set deleting from ready", from: "ready", write: w((s) => s.setDeleting(ID)), answer: "deleting", after: "deleting:Trip" },
  { name: "set deleting again", from: "deleting", write: w((s) => s.setDeleting(ID)), answer: "deleting", after: "deleting:Trip" },
  { name: "set deleting while moving", from: "converting", write: w((s) => s.setDeleting(ID)), answer: "converting", after: "converting:Trip syncedBy=u1 run=r1" },
  { name: "set deleting of a retired shelf", from: "deleted", write: w((s) => s.setDeleting(ID)), answer: "deleted", after: "deleted" },
  { name: "set deleting of nothing", from: "absent", write: w((s) => s.setDeleting(ID)), answer: undefined, after: "absent" },
  { name: "give up a build", from: "copying", write: w((s) => s.giveUpCopying(ID)), answer: true, after: "deleting:Trip gaveUp" },
  { name: "give up a build already being removed", from: "deleting", write: w((s) => s.giveUpCopying(ID)), answer: true, after: "deleting:Trip" },
  { name: "give up a ready shelf", from: "ready", write: w((s) => s.giveUpCopying(ID)), answer: false, after: "ready:Trip" },
  { name: "start a move", from: "ready", write: w((s) => s.setConverting(ID, "u1", "r2")), answer: "listed", after: "converting:Trip syncedBy=u1 run=r2" },
  { name: "start a move after Stop was pressed", from: "ready+stopping", write: w((s) => s.setConverting(ID, "u1", "r2")), answer: "stopped", after: "ready:Trip" },
  { name: "start a move of a moving shelf", from: "converting", write: w((s) => s.setConverting(ID, "u1", "r2")), answer: "not_ready", after: "converting:Trip syncedBy=u1 run=r1" },
  { name: "set ready drops the move", from: "converting", write: w((s) => s.setReady(ID)), answer: true, after: "ready:Trip" },
  { name: "a fault while moving", from: "converting", write: w((s) => s.setSyncFault(ID, { since: 1, reached: "upload" })), answer: true, after: "converting:Trip syncedBy=u1 run=r1 fault" },
  { name: "a fault of a ready shelf", from: "ready", write: w((s) => s.setSyncFault(ID, { since: 1, reached: null })), answer: false, after: "ready:Trip" },
  { name: "stop a move", from: "converting", write: w((s) => s.setStopping(ID)), answer: true, after: "converting:Trip stopping syncedBy=u1 run=r1" },
  { name: "stop a ready shelf only when asked", from: "ready", write: w((s) => s.setStopping(ID)), answer: false, after: "ready:Trip" },
  { name: "stop a ready shelf whose start is under way", from: "ready", write: w((s) => s.setStopping(ID, true)), answer: true, after: "ready:Trip stopping" },
  { name: "clear a pressed Stop", from: "ready+stopping", write: w((s) => s.clearPressStop(ID)), answer: true, after: "ready:Trip" },
  { name: "a stopped move owes its stop", from: "converting", write: w((s) => s.setStopped(ID, { run: "r1", by: "u1" })), answer: true, after: "ready:Trip owed=r1" },
  { name: "converted for the same account", from: "converting", write: w((s) => s.setConverted(ID, "B1", "u1", { head: 4, oldestSeq: 1 })), answer: true, after: "converted:Trip syncedBy=u1 run=r1 syncedAs=B1" },
  { name: "converted for another account", from: "converting", write: w((s) => s.setConverted(ID, "B1", "u2", { head: 4, oldestSeq: 1 })), answer: false, after: "converting:Trip syncedBy=u1 run=r1" },
  { name: "retire a deleting shelf", from: "deleting", write: w((s) => s.retire(ID)), answer: true, after: "deleted" },
  { name: "retire a finished move", from: "converted", write: w((s) => s.retire(ID)), answer: true, after: "converted settled syncedBy=u1 syncedAs=B00000000000X" },
  { name: "retire a ready shelf", from: "ready", write: w((s) => s.retire(ID)), answer: false, after: "ready:Trip" },
  { name: "retire twice", from: "deleted", write: w((s) => s.retire(ID)), answer: false, after: "deleted" },
];

/// Runs one case on a fresh database of the factory; answers what it found. With `name`, the
/// case runs on that database, which must not exist yet (the real window gives each case its
/// own: WebKit closes a connection opened right after deleting the same database).
export async function runStoreCase(factory: IDBFactory, c: StoreCase, name?: string): Promise<{ answer: unknown; after: string }> {
  if (name === undefined) {
    await new Promise<void>((resolve, reject) => {
      const request = factory.deleteDatabase(DEVICE_DB);
      request.onsuccess = () => resolve();
      request.onerror = () => reject(request.error ?? new Error("could not delete"));
    });
  }
  const db = name ?? DEVICE_DB;
  const store = await DeviceShelfStore.open(factory, db);
  try {
    const entry = seed(c.from);
    if (entry !== undefined) await putRaw(factory, entry, db);
    const answer = await c.write(store);
    return { answer, after: describeEntry(await store.get(ID)) };
  } finally {
    store.close();
  }
}

/// The list's own rules beyond one entry's writes, each answering what it found; `fresh` names a
/// database that does not exist yet.
export const LIST_CHECKS: { name: string; run: (factory: IDBFactory, fresh: () => string) => Promise<unknown>; expected: unknown }[] = [
  {
    name: "entries are listed by when made, ties by id",
    run: async (factory, fresh) => {
      const store = await DeviceShelfStore.open(factory, fresh());
      try {
        await store.add({ shelfId: "B", name: "b", createdAt: 2, state: "ready" });
        await store.add({ shelfId: "C", name: "c", createdAt: 1, state: "ready" });
        await store.add({ shelfId: "A", name: "a", createdAt: 2, state: "ready" });
        return (await store.list()).map((e) => e.shelfId);
      } finally {
        store.close();
      }
    },
    expected: ["C", "A", "B"],
  },
  {
    name: "addUnlessAny answers the first ready entry other than the one to avoid",
    run: async (factory, fresh) => {
      const store = await DeviceShelfStore.open(factory, fresh());
      try {
        await store.add({ shelfId: "A", name: "a", createdAt: 1, state: "ready" });
        const entry = { shelfId: "N", name: "My Shelf", createdAt: 9, state: "ready" } as const;
        const found = await store.addUnlessAny(entry, { state: "ready" });
        const made = await store.addUnlessAny(entry, { state: "ready", except: "A" });
        return [found.added, found.entry.shelfId, made.added, made.entry.shelfId];
      } finally {
        store.close();
      }
    },
    expected: [false, "A", true, "N"],
  },
  {
    name: "a write that fails inside its transaction leaves the entry as it was",
    run: async (factory, fresh) => {
      const store = await DeviceShelfStore.open(factory, fresh());
      try {
        await store.add({ shelfId: "A", name: "a", createdAt: 1, state: "ready" });
        const failed = await store.add({ shelfId: "A", name: "again", createdAt: 2, state: "ready" }).then(
          () => false,
          () => true,
        );
        return [failed, (await store.list()).map((e) => e.name)];
      } finally {
        store.close();
      }
    },
    expected: [true, ["a"]],
  },
  {
    name: "a database of a newer schema answers in the list's own words",
    run: async (factory, fresh) => {
      const name = fresh();
      await new Promise<void>((resolve, reject) => {
        const request = factory.open(name, DEVICE_DB_VERSION + 1);
        request.onsuccess = () => {
          request.result.close();
          resolve();
        };
        request.onerror = () => reject(request.error ?? new Error("could not open"));
      });
      return DeviceShelfStore.open(factory, name).then(
        (store) => {
          store.close();
          return "opened";
        },
        (error: unknown) => (error instanceof Error ? error.message : String(error)),
      );
    },
    expected: "This device's list of shelves was written by a newer version of the app (this build reads schema 1).",
  },
];

/** Lays a fixture entry as it stands, through a connection of its own. */
function putRaw(factory: IDBFactory, entry: DeviceShelfEntry, name: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const request = factory.open(name, DEVICE_DB_VERSION);
    request.onerror = () => reject(request.error ?? new Error("could not open"));
    request.onsuccess = () => {
      const db = request.result;
      const tx = db.transaction(SHELVES_STORE, "readwrite");
      tx.objectStore(SHELVES_STORE).put(entry);
      tx.oncomplete = () => {
        db.close();
        resolve();
      };
      tx.onabort = () => reject(tx.error ?? new Error("could not write"));
    };
  });
}

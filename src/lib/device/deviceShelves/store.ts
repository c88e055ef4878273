// The IndexedDB store of the device's shelves ("tesselgrove-device", store "shelves"). Every
// write is one read-write transaction with strict durability, read and written together, so
// two windows never both change an entry from the state they read. A write that answers a flag
// answers whether it changed the entry.
//
// Guard common to the single-entry changes: an absent entry changes nothing; a "deleting" one
// changes only on the way to deletion; a retired one never changes.
//
// Page thread only.

import {
  DEVICE_DB,
  DEVICE_DB_VERSION,
  LIST_WORDS,
  NOT_AVAILABLE,
  SHELVES_STORE,
  byCreated,
  isHidden,
  newerSchemaWords,
  type DeviceShelfEntry,
  type DeviceShelfState,
  type SyncFault,
} from "./types";

function req<T>(request: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error ?? new Error("IndexedDB request failed"));
  });
}

function done(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onabort = () => reject(tx.error ?? new Error("IndexedDB transaction aborted"));
    tx.onerror = () => undefined;
  });
}

/** A frozen copy: readers share entries, and none may change what another holds. */
function clean(entry: Record<string, unknown>): DeviceShelfEntry {
  return Object.freeze({ ...entry }) as unknown as DeviceShelfEntry;
}

type Change = (entry: DeviceShelfEntry) => DeviceShelfEntry | undefined;

export class DeviceShelfStore {
  private constructor(private db: IDBDatabase | undefined) {}

  /// Opens the list, making its store in the upgrade. A database of a newer schema fails with
  /// the list's own words; no IndexedDB fails "This device cannot hold offline shelves.".
  /// (`name` is the page's list; the real-window suite runs on databases of its own.)
  static async open(factory: IDBFactory | undefined, name: string = DEVICE_DB): Promise<DeviceShelfStore> {
    if (factory === undefined) throw new Error(NOT_AVAILABLE);
    let db: IDBDatabase;
    try {
      const request = factory.open(name, DEVICE_DB_VERSION);
      request.onupgradeneeded = () => {
        if (!request.result.objectStoreNames.contains(SHELVES_STORE)) request.result.createObjectStore(SHELVES_STORE, { keyPath: "shelfId" });
      };
      db = await req(request);
    } catch (error) {
      if (error instanceof Error && error.name === "VersionError") throw new Error(newerSchemaWords(LIST_WORDS, DEVICE_DB_VERSION));
      throw error;
    }
    const store = new DeviceShelfStore(db);
    // Another window's newer build asks to upgrade: let it, and answer its words from here on.
    db.onversionchange = () => store.close();
    return store;
  }

  close(): void {
    this.db?.close();
    this.db = undefined;
  }

  private open(): IDBDatabase {
    if (this.db === undefined) throw new Error(NOT_AVAILABLE);
    return this.db;
  }

  /// Every entry, sorted by when made, ties by id.
  async list(): Promise<DeviceShelfEntry[]> {
    const tx = this.open().transaction(SHELVES_STORE, "readonly");
    const all = (await req(tx.objectStore(SHELVES_STORE).getAll())) as DeviceShelfEntry[];
    return all.map((entry) => clean(entry as unknown as Record<string, unknown>)).sort(byCreated);
  }

  async get(shelfId: string): Promise<DeviceShelfEntry | undefined> {
    const tx = this.open().transaction(SHELVES_STORE, "readonly");
    const entry = (await req(tx.objectStore(SHELVES_STORE).get(shelfId))) as DeviceShelfEntry | undefined;
    return entry === undefined ? undefined : clean(entry as unknown as Record<string, unknown>);
  }

  private write<T>(body: (store: IDBObjectStore) => Promise<T>): Promise<T> {
    const tx = this.open().transaction(SHELVES_STORE, "readwrite", { durability: "strict" });
    const ended = done(tx);
    const answer = body(tx.objectStore(SHELVES_STORE)).catch((error: unknown) => {
      try {
        tx.abort();
      } catch {
        // Already finished: the error below stands.
      }
      throw error;
    });
    return Promise.all([answer, ended]).then(([value]) => value);
  }

  /// Adds a new entry; only its id, name, time and state are written.
  add(entry: Pick<DeviceShelfEntry, "shelfId" | "name" | "createdAt" | "state">): Promise<void> {
    return this.write(async (store) => {
      await req(store.add({ shelfId: entry.shelfId, name: entry.name, createdAt: entry.createdAt, state: entry.state }));
    });
  }

  /// In one transaction: when an entry in `state` other than `except` exists, answers the first
  /// in list order, not added; else adds the entry.
  addUnlessAny(
    entry: Pick<DeviceShelfEntry, "shelfId" | "name" | "createdAt" | "state">,
    options: { state: DeviceShelfState; except?: string },
  ): Promise<{ added: boolean; entry: DeviceShelfEntry }> {
    return this.write(async (store) => {
      const all = ((await req(store.getAll())) as DeviceShelfEntry[]).sort(byCreated);
      const found = all.find((e) => e.state === options.state && e.shelfId !== options.except);
      if (found !== undefined) return { added: false, entry: clean(found as unknown as Record<string, unknown>) };
      const fresh = { shelfId: entry.shelfId, name: entry.name, createdAt: entry.createdAt, state: entry.state };
      await req(store.add(fresh));
      return { added: true, entry: clean(fresh) };
    });
  }

  /** One entry read and changed in one transaction, under the common guard. */
  private change(shelfId: string, change: Change, onTheWayOut = false): Promise<boolean> {
    return this.write(async (store) => {
      const entry = (await req(store.get(shelfId))) as DeviceShelfEntry | undefined;
      if (entry === undefined || isHidden(entry)) return false;
      if (entry.state === "deleting") return onTheWayOut;
      const next = change(entry);
      if (next === undefined) return false;
      await req(store.put(next));
      return true;
    });
  }

  rename(shelfId: string, name: string): Promise<boolean> {
    return this.change(shelfId, (e) => ({ ...e, name }));
  }

  /// Only from "copying": to "converting" for an account when `to` is given, else "ready".
  finishCopying(shelfId: string, to?: { syncedBy: string; run: string }): Promise<boolean> {
    return this.change(shelfId, (e) => (e.state !== "copying" ? undefined : to === undefined ? { ...e, state: "ready" } : { ...e, state: "converting", syncedBy: to.syncedBy, run: to.run }));
  }

  /// "ready" becomes "deleting"; answers the state the entry is in after (nothing when absent).
  setDeleting(shelfId: string): Promise<DeviceShelfState | undefined> {
    return this.write(async (store) => {
      const entry = (await req(store.get(shelfId))) as DeviceShelfEntry | undefined;
      if (entry === undefined) return undefined;
      if (entry.state !== "ready") return entry.state;
      await req(store.put({ ...entry, state: "deleting" }));
      return "deleting";
    });
  }

  giveUpCopying(shelfId: string): Promise<boolean> {
    return this.change(shelfId, (e) => (e.state === "copying" ? { ...e, state: "deleting", gaveUp: true } : undefined), true);
  }

  /// Only from "ready": a pressed Stop is dropped and answered "stopped"; else the move is listed.
  setConverting(shelfId: string, syncedBy: string, run: string): Promise<"stopped" | "listed" | "not_ready"> {
    return this.write(async (store) => {
      const entry = (await req(store.get(shelfId))) as DeviceShelfEntry | undefined;
      if (entry === undefined || entry.state !== "ready") return "not_ready";
      const { stopping, ...rest } = entry;
      if (stopping === true) {
        await req(store.put(rest));
        return "stopped";
      }
      await req(store.put({ ...rest, state: "converting", syncedBy, run }));
      return "listed";
    });
  }

  setReady(shelfId: string): Promise<boolean> {
    return this.change(shelfId, (e) => ({ ...unmoved(e), state: "ready" }));
  }

  setSyncFault(shelfId: string, fault: SyncFault): Promise<boolean> {
    return this.change(shelfId, (e) => (e.state === "converting" ? { ...e, syncFault: fault } : undefined));
  }

  setStopping(shelfId: string, alsoReady = false): Promise<boolean> {
    return this.change(shelfId, (e) => (e.state === "converting" || (alsoReady && e.state === "ready") ? { ...e, stopping: true } : undefined));
  }

  clearPressStop(shelfId: string): Promise<boolean> {
    return this.change(shelfId, (e) => {
      if (e.state !== "ready") return undefined;
      const { stopping: _stopping, ...rest } = e;
      return rest;
    });
  }

  setStopped(shelfId: string, owed: { run: string; by: string }): Promise<boolean> {
    return this.change(shelfId, (e) => ({ ...unmoved(e), state: "ready", stopOwed: { run: owed.run, by: owed.by } }));
  }

  clearStopOwed(shelfId: string, run: string): Promise<boolean> {
    return this.change(shelfId, (e) => {
      if (e.stopOwed?.run !== run) return undefined;
      const { stopOwed: _owed, ...rest } = e;
      return rest;
    });
  }

  setConverted(shelfId: string, syncedAs: string, syncedBy: string, plan: { head: number; oldestSeq: number }): Promise<boolean> {
    return this.change(shelfId, (e) =>
      (e.state === "converting" || e.state === "converted") && e.syncedBy === syncedBy ? { ...e, state: "converted", syncedAs, syncedBy, plan: { head: plan.head, oldestSeq: plan.oldestSeq } } : undefined,
    );
  }

  /// In one transaction: a "deleting" entry becomes a "deleted" tombstone; an unsettled
  /// "converted" one a settled tombstone; others are left alone.
  retire(shelfId: string): Promise<boolean> {
    return this.write(async (store) => {
      const e = (await req(store.get(shelfId))) as DeviceShelfEntry | undefined;
      if (e === undefined) return false;
      if (e.state === "deleting") {
        await req(store.put({ shelfId: e.shelfId, name: "", createdAt: e.createdAt, state: "deleted" }));
        return true;
      }
      if (e.state === "converted" && e.settled !== true) {
        await req(
          store.put({
            shelfId: e.shelfId,
            name: "",
            createdAt: e.createdAt,
            state: "converted",
            ...(e.syncedAs === undefined ? {} : { syncedAs: e.syncedAs }),
            ...(e.syncedBy === undefined ? {} : { syncedBy: e.syncedBy }),
            settled: true,
          }),
        );
        return true;
      }
      return false;
    });
  }
}

/** An entry with every trace of a move dropped. */
function unmoved(e: DeviceShelfEntry): DeviceShelfEntry {
  const { syncedAs: _a, syncedBy: _b, plan: _p, run: _r, stopping: _s, syncFault: _f, ...rest } = e;
  return rest;
}

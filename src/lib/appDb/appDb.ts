// The page's own per-account database "tessellated-grove-app:<account>": what the page keeps on
// the device outside every shelf's engine — the note epitaphs links read, the editor's exit
// drafts, and Rescued. One connection per account key; a version change from elsewhere (another
// window upgrading) closes ours and the next use opens it again; a switch of the signed-in
// account closes the connections of the other accounts.
//
// Single-threaded: the page's event loop.

import { nameOf, req, type IdbFactory } from "../engine/idb/idb";

export const APP_DB_PREFIX = "tessellated-grove-app";
export const APP_DB_VERSION = 2;

/** The stores and their key paths. An upgrade makes whichever is missing and touches none that exist. */
export const APP_STORES: Readonly<Record<AppStoreName, readonly [string, string]>> = Object.freeze({
  noteEpitaphs: ["shelfId", "id"] as const,
  exitDrafts: ["shelfId", "key"] as const,
  rescued: ["shelfId", "itemId"] as const,
});
export type AppStoreName = "noteEpitaphs" | "exitDrafts" | "rescued";

/** The words of an open that failed because another version of the app wrote the database. */
export const APP_DB_OTHER_VERSION = "This device's stored copy was written by another version of the app.";

/** The account key of the database: the signed-in person's id, "device" for the device's own person and device shelves, "anonymous" when nobody is signed in. */
export function appAccountKey(uid: string | null, deviceShelf = false): string {
  if (deviceShelf) return "device";
  return uid === null || uid === "" ? "anonymous" : uid;
}

export function appDbName(accountKey: string): string {
  return APP_DB_PREFIX + ":" + encodeURIComponent(accountKey);
}

/** An open failure: the words above for a version or abort error, else the platform's message. */
export class AppDbError extends Error {}

function openFailure(error: unknown): AppDbError {
  const name = nameOf(error);
  if (name === "VersionError" || name === "AbortError") return new AppDbError(APP_DB_OTHER_VERSION);
  return new AppDbError(error instanceof Error || error instanceof DOMException ? error.message : String(error));
}

function openDb(factory: IdbFactory, name: string): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    let request: IDBOpenDBRequest;
    try {
      request = factory.open(name, APP_DB_VERSION);
    } catch (e) {
      reject(openFailure(e));
      return;
    }
    request.onupgradeneeded = () => {
      const db = request.result;
      for (const store of Object.keys(APP_STORES) as AppStoreName[]) {
        if (!db.objectStoreNames.contains(store)) db.createObjectStore(store, { keyPath: [...APP_STORES[store]] });
      }
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = (event) => {
      event.preventDefault();
      reject(openFailure(request.error));
    };
    request.onblocked = () => {
      // Another connection at an older version has not closed yet; its versionchange handler
      // closes it, and this open then goes on by itself.
    };
  });
}

/**
 * One account's app database. Every call opens the connection when it is not open (the first
 * call, after a version change from elsewhere, after `close`), runs one transaction and answers.
 */
export class AppDb {
  private connection: Promise<IDBDatabase> | undefined;

  constructor(
    private readonly factory: IdbFactory,
    readonly accountKey: string,
  ) {}

  get name(): string {
    return appDbName(this.accountKey);
  }

  private db(): Promise<IDBDatabase> {
    if (this.connection === undefined) {
      const opening = openDb(this.factory, this.name).then((db) => {
        db.onversionchange = () => {
          db.close();
          if (this.connection === opening) this.connection = undefined;
        };
        db.onclose = () => {
          if (this.connection === opening) this.connection = undefined;
        };
        return db;
      });
      opening.catch(() => {
        if (this.connection === opening) this.connection = undefined;
      });
      this.connection = opening;
    }
    return this.connection;
  }

  /** Runs fn in one transaction over the stores; answers fn's answer once the transaction completed. */
  async run<T>(stores: AppStoreName | AppStoreName[], mode: IDBTransactionMode, fn: (tx: IDBTransaction) => Promise<T>): Promise<T> {
    const db = await this.db();
    // Words kept here may be the only copy left: a write counts once it is on the disk.
    const tx = mode === "readwrite" ? db.transaction(stores, mode, { durability: "strict" }) : db.transaction(stores, mode);
    const done = new Promise<void>((resolve, reject) => {
      tx.oncomplete = () => resolve();
      tx.onabort = () => reject(tx.error ?? new Error("app database: a transaction was aborted"));
    });
    let out: T;
    try {
      out = await fn(tx);
    } catch (e) {
      try {
        tx.abort();
      } catch {
        // Already finished.
      }
      await done.catch(() => undefined);
      throw e;
    }
    await done;
    return out;
  }

  get<T>(store: AppStoreName, key: IDBValidKey): Promise<T | undefined> {
    return this.run(store, "readonly", (tx) => req(tx.objectStore(store).get(key)) as Promise<T | undefined>);
  }

  /** Every value of the store whose first key part is shelfId. */
  listShelf<T>(store: AppStoreName, shelfId: string): Promise<T[]> {
    return this.run(store, "readonly", (tx) => req(tx.objectStore(store).getAll(IDBKeyRange.bound([shelfId], [shelfId, []]))) as Promise<T[]>);
  }

  put(store: AppStoreName, value: unknown): Promise<void> {
    return this.run(store, "readwrite", async (tx) => {
      await req(tx.objectStore(store).put(value));
    });
  }

  delete(store: AppStoreName, key: IDBValidKey): Promise<void> {
    return this.run(store, "readwrite", async (tx) => {
      await req(tx.objectStore(store).delete(key));
    });
  }

  /** Closes the connection; a later call opens it again. */
  close(): void {
    const was = this.connection;
    this.connection = undefined;
    void was?.then((db) => db.close()).catch(() => undefined);
  }
}

/** The page's app databases, one per account key. */
export class AppDbs {
  private readonly open = new Map<string, AppDb>();

  constructor(private readonly factory: () => IdbFactory | undefined) {}

  /** The account's database; undefined where the page has no IndexedDB. */
  of(accountKey: string): AppDb | undefined {
    let db = this.open.get(accountKey);
    if (db === undefined) {
      const factory = this.factory();
      if (factory === undefined) return undefined;
      db = new AppDb(factory, accountKey);
      this.open.set(accountKey, db);
    }
    return db;
  }

  /** Closes every connection but those of the keys kept ("device" serves device shelves under any account). */
  closeAllBut(keep: readonly string[]): void {
    for (const [key, db] of this.open) {
      if (keep.includes(key)) continue;
      db.close();
      this.open.delete(key);
    }
  }
}

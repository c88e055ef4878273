// Small promise forms of IndexedDB's requests and transactions, and the two ways the engine opens
// a database: for writing (missing stores added at the next version) and for reading only (an
// upgrade is aborted, so a database that does not exist is never made by looking at it).
//
// Awaiting a transaction's own request keeps the transaction active (measured in WebKitGTK and
// under fake-indexeddb), so a transaction may read, decide and write across awaits of its own
// requests; it must await nothing else.

/** The factory a disk is given (the page's `indexedDB`, fake-indexeddb's in Node tests). */
export type IdbFactory = IDBFactory;

/** The platform's factory, or none. */
export function platformIdb(): IdbFactory | undefined {
  return (globalThis as { indexedDB?: IdbFactory }).indexedDB;
}

/** A request's result. */
export function req<T>(request: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = (event) => {
      // The transaction is aborted by the error anyway; stopping it here keeps the error from
      // also reaching the database's onerror as an unhandled one.
      event.preventDefault();
      reject(request.error ?? new Error("engine disk: a request failed"));
    };
  });
}

/** How a transaction ended: completed, or aborted with its error (null when none was given). */
export type TxEnd = { ok: true } | { ok: false; error: DOMException | null };

/** Waits for a transaction's end. */
export function ended(tx: IDBTransaction): Promise<TxEnd> {
  return new Promise((resolve) => {
    tx.oncomplete = () => resolve({ ok: true });
    tx.onabort = () => resolve({ ok: false, error: tx.error });
  });
}

/** An error's name, when it has one. */
export function nameOf(error: unknown): string | undefined {
  return typeof error === "object" && error !== null && typeof (error as { name?: unknown }).name === "string" ? (error as { name: string }).name : undefined;
}

/** The errors of a transaction already finished or a connection already closed. */
export function isDeadTransaction(error: unknown): boolean {
  const name = nameOf(error);
  return name === "TransactionInactiveError" || name === "InvalidStateError" || name === "AbortError";
}

/** A store's keys and values, read together in one transaction. */
export async function readStore(tx: IDBTransaction, store: string, keysOnly = false): Promise<[IDBValidKey[], unknown[] | undefined]> {
  const os = tx.objectStore(store);
  const keys = req(os.getAllKeys());
  const values = keysOnly ? undefined : req(os.getAll());
  return [await keys, values === undefined ? undefined : await values];
}

/** Names a database may be opened with: the engine's, the disk's own, and apps'. */
export interface OpenWanted {
  stores: readonly string[];
  /** Called on the connection before anyone else sees it. */
  onVersionChange?: (db: IDBDatabase) => void;
}

function openAt(factory: IdbFactory, name: string, version: number | undefined, stores: readonly string[], readOnly: boolean): Promise<IDBDatabase | undefined> {
  return new Promise((resolve, reject) => {
    let request: IDBOpenDBRequest;
    try {
      request = version === undefined ? factory.open(name) : factory.open(name, version);
    } catch (e) {
      reject(e);
      return;
    }
    let aborted = false;
    request.onupgradeneeded = () => {
      const db = request.result;
      const tx = request.transaction;
      if (readOnly) {
        // Looking must not make the database (or change its version).
        aborted = true;
        tx?.abort();
        return;
      }
      for (const s of stores) if (!db.objectStoreNames.contains(s)) db.createObjectStore(s);
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = (event) => {
      event.preventDefault();
      if (aborted) resolve(undefined);
      else reject(request.error ?? new Error(`engine disk: ${name} could not be opened`));
    };
    request.onblocked = () => {
      // Another tab holds an older version open; it closes on the version change event.
    };
  });
}

function missing(db: IDBDatabase, stores: readonly string[]): string[] {
  return stores.filter((s) => !db.objectStoreNames.contains(s));
}

/**
 * Opens a database for writing with every store asked: at its current version, creating the
 * stores in the upgrade of a new database; a store still missing (the database existed without
 * it) is added by opening again at the next version.
 */
export async function openForWriting(factory: IdbFactory, name: string, stores: readonly string[]): Promise<IDBDatabase> {
  for (let tries = 0; ; tries++) {
    const db = await openAt(factory, name, undefined, stores, false);
    if (db === undefined) throw new Error(`engine disk: ${name} could not be opened`);
    if (missing(db, stores).length === 0) return db;
    const next = db.version + 1;
    db.close();
    try {
      const upgraded = await openAt(factory, name, next, stores, false);
      if (upgraded !== undefined && missing(upgraded, stores).length === 0) return upgraded;
      upgraded?.close();
    } catch (e) {
      // Another tab moved the version first: look again (a bounded number of times).
      if (nameOf(e) !== "VersionError" || tries >= 8) throw e;
    }
  }
}

/** Opens a database only to read it: undefined when it does not exist (nothing is made). */
export async function openToRead(factory: IdbFactory, name: string): Promise<IDBDatabase | undefined> {
  try {
    return await openAt(factory, name, undefined, [], true);
  } catch {
    throw new Error(`${name} could not be read`);
  }
}

/** Runs `body` on a database opened only to read, closing it after; `absent` when there is none. */
export async function reading<T>(factory: IdbFactory, name: string, absent: T, body: (db: IDBDatabase) => Promise<T>): Promise<T> {
  const db = await openToRead(factory, name);
  if (db === undefined) return absent;
  try {
    return await body(db);
  } finally {
    db.close();
  }
}

/** Deletes a database; open connections elsewhere get a version change and close. */
export function deleteDatabase(factory: IdbFactory, name: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const request = factory.deleteDatabase(name);
    request.onsuccess = () => resolve();
    request.onerror = (event) => {
      event.preventDefault();
      reject(request.error ?? new Error(`engine disk: ${name} could not be deleted`));
    };
  });
}

/** The names of the profile's databases; null where the platform cannot list them. */
export async function databaseNames(factory: IdbFactory): Promise<string[] | null> {
  if (typeof factory.databases !== "function") return null;
  const list = await factory.databases();
  return list.map((d) => d.name).filter((n): n is string => typeof n === "string");
}

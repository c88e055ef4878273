// The stored files' rows on this device: the IndexedDB database "tessellated-grove-files", whose
// `uploads` (by file id) say which bytes still owe the service an upload and `blobs` (by bytes
// key, "<shelfId>/b/<sha256>") say which contents a shelf holds here and whether they landed; a
// shelf's file rows are written only while its file-resources Web Lock is held, so no upload,
// sweep or taking of bytes interleaves with another.
//
// Single-threaded: the page's event loop (or a test's); tabs meet through the database and the lock.

import { ended, openForWriting, platformIdb, req, type IdbFactory } from "../engine/idb/idb";

export const FILES_DB = "tessellated-grove-files";
export const UPLOADS_STORE = "uploads";
export const BLOBS_STORE = "blobs";
export const PAYLOAD_STORE = "payload";
export const FILE_RESOURCES_LOCK_PREFIX = "tesselgrove:file-resources:";

export type UploadState = "queued" | "uploading" | "landed" | "failed" | "withdrawing" | "withdrawn";

export interface UploadRow {
  id: string;
  shelfId: string;
  sha256: string;
  size: number;
  ext: string;
  mime: string;
  name: string;
  folderId: string | null;
  libraryId?: string;
  state: UploadState;
  progress: number;
  attempts: number;
  nextTryAt: number;
  previewState: "pending" | "done" | "none";
  at: number;
  runId?: string;
  lastError?: { reason: string; at: number };
}

export interface BlobRow {
  key: string;
  shelfId: string;
  sha256: string;
  size: number;
  /** The bytes wait on this device for their upload. */
  held: boolean;
  preview: boolean;
  /** Kept on this device whatever the sweep's budget. */
  keep: boolean;
  landedAt?: number;
}

/** The stored-files key of a content's bytes for a shelf. */
export function bytesKeyOf(shelfId: string, sha256: string): string {
  return `${shelfId}/b/${sha256}`;
}

export interface FileRowWrites {
  uploads?: { put?: readonly UploadRow[]; delete?: readonly string[] };
  blobs?: { put?: readonly BlobRow[]; delete?: readonly string[] };
}

interface LockManagerLike {
  request<T>(name: string, fn: () => Promise<T>): Promise<T>;
}

/** Where the page has no Web Locks (the helper host, Node tests): one process's own queue per name. */
function memoryLocks(): LockManagerLike {
  const tails = new Map<string, Promise<unknown>>();
  return {
    request<T>(name: string, fn: () => Promise<T>): Promise<T> {
      const before = tails.get(name) ?? Promise.resolve();
      const run = before.then(fn, fn);
      const tail = run.then(
        () => undefined,
        () => undefined,
      );
      tails.set(name, tail);
      void tail.then(() => {
        if (tails.get(name) === tail) tails.delete(name);
      });
      return run;
    },
  };
}

function platformLocks(): LockManagerLike | undefined {
  const locks = (globalThis as { navigator?: { locks?: { request(name: string, fn: () => Promise<unknown>): Promise<unknown> } } }).navigator?.locks;
  if (locks === undefined) return undefined;
  return { request: <T>(name: string, fn: () => Promise<T>) => locks.request(name, fn) as Promise<T> };
}

export class FileRows {
  private db: Promise<IDBDatabase> | undefined;
  private readonly locks: LockManagerLike;

  constructor(
    private readonly factory: IdbFactory,
    locks?: LockManagerLike,
  ) {
    this.locks = locks ?? platformLocks() ?? memoryLocks();
  }

  /** Runs `task` holding the shelf's file-resources lock. */
  withShelfLock<T>(shelfId: string, task: () => Promise<T>): Promise<T> {
    return this.locks.request(FILE_RESOURCES_LOCK_PREFIX + shelfId, task);
  }

  getUploadRow(fileId: string): Promise<UploadRow | undefined> {
    return this.read<UploadRow>(UPLOADS_STORE, fileId);
  }

  /** How many of the shelf's uploads have not landed (queued, under way, or failed and owed again). */
  async owedUploads(shelfId: string): Promise<number> {
    const db = await this.open();
    const tx = db.transaction([UPLOADS_STORE], "readonly");
    const rows = (await req(tx.objectStore(UPLOADS_STORE).getAll())) as UploadRow[];
    return rows.filter((row) => row.shelfId === shelfId && (row.state === "queued" || row.state === "uploading" || row.state === "failed")).length;
  }

  getBlobRow(key: string): Promise<BlobRow | undefined> {
    return this.read<BlobRow>(BLOBS_STORE, key);
  }

  /** Writes the rows in one transaction: all of them or none. */
  async write(writes: FileRowWrites): Promise<void> {
    const db = await this.open();
    const tx = db.transaction([UPLOADS_STORE, BLOBS_STORE], "readwrite");
    const done = ended(tx);
    const uploads = tx.objectStore(UPLOADS_STORE);
    const blobs = tx.objectStore(BLOBS_STORE);
    for (const id of writes.uploads?.delete ?? []) uploads.delete(id);
    for (const row of writes.uploads?.put ?? []) uploads.put(row, row.id);
    for (const key of writes.blobs?.delete ?? []) blobs.delete(key);
    for (const row of writes.blobs?.put ?? []) blobs.put(row, row.key);
    const end = await done;
    if (!end.ok) throw end.error ?? new Error("the stored files' rows were not written");
  }

  /**
   * Removes the upload row of `fileId` and the blob row `key` only while they still say what the
   * caller wrote (same shelf and content; an upload not yet under way): a row another tab moved
   * on since is left to it. `before`, the upload row the caller replaced, is put back.
   */
  async removeIfUnchanged(fileId: string, key: string | undefined, shelfId: string, sha256: string, before?: UploadRow): Promise<void> {
    const db = await this.open();
    const tx = db.transaction([UPLOADS_STORE, BLOBS_STORE], "readwrite");
    const done = ended(tx);
    const upload = (await req(tx.objectStore(UPLOADS_STORE).get(fileId))) as UploadRow | undefined;
    if (upload !== undefined && upload.shelfId === shelfId && upload.sha256 === sha256 && upload.state === "queued") {
      if (before !== undefined) tx.objectStore(UPLOADS_STORE).put(before, fileId);
      else tx.objectStore(UPLOADS_STORE).delete(fileId);
    }
    if (key !== undefined) {
      const blob = (await req(tx.objectStore(BLOBS_STORE).get(key))) as BlobRow | undefined;
      if (blob !== undefined && blob.shelfId === shelfId && blob.sha256 === sha256) tx.objectStore(BLOBS_STORE).delete(key);
    }
    const end = await done;
    if (!end.ok) throw end.error ?? new Error("the stored files' rows were not removed");
  }

  close(): void {
    const db = this.db;
    this.db = undefined;
    void db?.then(
      (d) => d.close(),
      () => undefined,
    );
  }

  private open(): Promise<IDBDatabase> {
    if (this.db === undefined) {
      const opening = openForWriting(this.factory, FILES_DB, [UPLOADS_STORE, BLOBS_STORE, PAYLOAD_STORE]).then((db) => {
        // Another tab upgrading the database: let go, and open again at the next write.
        db.onversionchange = () => {
          db.close();
          if (this.db === opening) this.db = undefined;
        };
        return db;
      });
      this.db = opening;
      opening.catch(() => {
        if (this.db === opening) this.db = undefined;
      });
    }
    return this.db;
  }

  private async read<T>(store: string, key: string): Promise<T | undefined> {
    const db = await this.open();
    const tx = db.transaction(store, "readonly");
    return (await req(tx.objectStore(store).get(key))) as T | undefined;
  }
}

let pageRows: FileRows | undefined;

/** The page's own rows, over its IndexedDB and Web Locks; undefined where the page has no IndexedDB. */
export function pageFileRows(): FileRows | undefined {
  if (pageRows !== undefined) return pageRows;
  const factory = platformIdb();
  if (factory === undefined) return undefined;
  return (pageRows = new FileRows(factory));
}

// Bytes a file brought in from outside the app (the mirror folder) put into the stored files: the
// rows that say so. The blob row tells the sweep the shelf holds the content (on a synced shelf
// held until it is uploaded; on a shelf kept only on this device kept and landed at once); on a
// synced shelf the upload row queues the bytes for the service. Written after the bytes are
// stored and before the file's change is committed, under the shelf's file-resources lock; a
// change the shelf refused takes back what was written for it.
//
// Single-threaded: the page's event loop.

import { mimeForExt } from "../../../shared/src/fileTypes";
import { bytesKeyOf, type BlobRow, type FileRows, type UploadRow } from "./rows";

export interface TakenFile {
  shelfId: string;
  /** The file record the bytes are for. */
  fileId: string;
  sha256: string;
  size: number;
  /** The file's whole name, its title. */
  name: string;
  ext: string;
  folderId: string | null;
  libraryId?: string;
}

/** Writes the rows of taken bytes; answers what takes them back when the file's change is refused. */
export async function recordTakenFile(rows: FileRows, file: TakenFile, synced: boolean, now: number): Promise<() => Promise<void>> {
  const key = bytesKeyOf(file.shelfId, file.sha256);
  const known = await rows.getBlobRow(key);
  const before = synced ? await rows.getUploadRow(file.fileId) : undefined;
  const blob: BlobRow | undefined =
    known !== undefined
      ? undefined
      : synced
        ? { key, shelfId: file.shelfId, sha256: file.sha256, size: file.size, held: true, preview: false, keep: false }
        : { key, shelfId: file.shelfId, sha256: file.sha256, size: file.size, held: false, preview: false, keep: true, landedAt: now };
  const upload: UploadRow | undefined = synced
    ? {
        id: file.fileId,
        shelfId: file.shelfId,
        sha256: file.sha256,
        size: file.size,
        ext: file.ext,
        mime: mimeForExt(file.ext),
        name: file.name,
        folderId: file.folderId,
        ...(file.libraryId !== undefined ? { libraryId: file.libraryId } : {}),
        state: "queued",
        progress: 0,
        attempts: 0,
        nextTryAt: 0,
        previewState: "pending",
        at: now,
      }
    : undefined;
  await rows.write({ ...(upload !== undefined ? { uploads: { put: [upload] } } : {}), ...(blob !== undefined ? { blobs: { put: [blob] } } : {}) });
  // A blob row that was there before stays: other files of the shelf hold that content too.
  return () => rows.removeIfUnchanged(file.fileId, blob !== undefined ? key : undefined, file.shelfId, file.sha256, before);
}

// The stored files' rows on this device (uploads and blobs) and the shelf's file-resources lock.

export { BLOBS_STORE, bytesKeyOf, FILE_RESOURCES_LOCK_PREFIX, FILES_DB, FileRows, pageFileRows, PAYLOAD_STORE, UPLOADS_STORE, type BlobRow, type FileRowWrites, type UploadRow, type UploadState } from "./rows";
export { recordTakenFile, type TakenFile } from "./taken";

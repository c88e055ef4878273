// File types: the MIME type an extension is served with, and the two text types a note's file
// may have.
//
// Pure; callable from any thread.

export const DEFAULT_NOTE_FILE_EXT = "md";
export const OCTET_STREAM = "application/octet-stream";

const OFFICE = "application/vnd.openxmlformats-officedocument.";
const OPEN_DOCUMENT = "application/vnd.oasis.opendocument.";

const MIME_TYPES: ReadonlyMap<string, string> = new Map([
  ["jpg", "image/jpeg"],
  ["jpeg", "image/jpeg"],
  ["png", "image/png"],
  ["gif", "image/gif"],
  ["webp", "image/webp"],
  ["avif", "image/avif"],
  ["tif", "image/tiff"],
  ["tiff", "image/tiff"],
  ["heic", "image/heic"],
  ["heif", "image/heif"],
  ["bmp", "image/bmp"],
  ["svg", "image/svg+xml"],
  ["pdf", "application/pdf"],
  ["doc", "application/msword"],
  ["docx", OFFICE + "wordprocessingml.document"],
  ["xls", "application/vnd.ms-excel"],
  ["xlsx", OFFICE + "spreadsheetml.sheet"],
  ["ppt", "application/vnd.ms-powerpoint"],
  ["pptx", OFFICE + "presentationml.presentation"],
  ["odt", OPEN_DOCUMENT + "text"],
  ["ods", OPEN_DOCUMENT + "spreadsheet"],
  ["odp", OPEN_DOCUMENT + "presentation"],
  ["rtf", "application/rtf"],
  ["txt", "text/plain"],
  ["md", "text/markdown"],
  ["csv", "text/csv"],
  ["json", "application/json"],
  ["xml", "application/xml"],
  ["html", "text/html"],
  ["htm", "text/html"],
  ["zip", "application/zip"],
  ["mp3", "audio/mpeg"],
  ["m4a", "audio/mp4"],
  ["wav", "audio/wav"],
  ["ogg", "audio/ogg"],
  ["mp4", "video/mp4"],
  ["mov", "video/quicktime"],
  ["webm", "video/webm"],
]);

/** The MIME type of a (normalised) extension. */
export function mimeForExt(ext: string): string {
  return MIME_TYPES.get(ext) ?? OCTET_STREAM;
}

/** "txt" or "md", else null. */
export function parseNoteFileExt(raw: unknown): "txt" | "md" | null {
  if (typeof raw !== "string") return null;
  const ext = raw.trim().toLowerCase().replace(/^\.+/, "");
  return ext === "txt" || ext === "md" ? ext : null;
}

/** The extension of a note's file. */
export function noteFileExtOf(note: { fileExt?: unknown }): "txt" | "md" {
  return note.fileExt === "txt" ? "txt" : DEFAULT_NOTE_FILE_EXT;
}

// The content type a file is stored with. Files are served back to the page and the mirror by
// their stored type, so a type that a browser would run (markup, scripts, multipart) is never
// taken from a client: the extension's known type wins, and a client-given type is kept only
// for an extension the table does not know and only when it is a passive one.
//
// Pure; callable from any thread.

import { mimeForExt, OCTET_STREAM } from "../../fileTypes";

const ACTIVE_TYPES = new Set(["text/html", "application/xhtml+xml", "image/svg+xml", "text/xml", "application/xml", "text/javascript", "application/javascript", "application/ecmascript", "text/ecmascript"]);

/** Whether a browser handed this type could run or render active content from it. */
export function isActiveMime(mime: string): boolean {
  const type = (mime.split(";")[0] ?? "").trim().toLowerCase();
  return ACTIVE_TYPES.has(type) || type.endsWith("+xml") || type.endsWith("/xml") || type.startsWith("multipart/") || type.includes("script");
}

/** The stored type for a file of this (normalised) extension, given what the client said. */
export function storedMime(ext: string, given: unknown): string {
  const known = mimeForExt(ext);
  if (known !== OCTET_STREAM) return known;
  const text = typeof given === "string" ? given.trim().slice(0, 128) : "";
  if (text === "" || isActiveMime(text) || !/^[a-z0-9][a-z0-9!#$&^_.+-]*\/[a-z0-9][a-z0-9!#$&^_.+-]*$/i.test(text)) return OCTET_STREAM;
  return text.toLowerCase();
}

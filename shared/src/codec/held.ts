// Held front matter: the YAML block of a note's file that the note keeps verbatim, so that a
// file written back carries exactly the block it came with.
//
// Pure; callable from any thread.

import { jsonStringBytes } from "../engine/jsonBytes";
import { frontmatterEnd } from "./fence";

/** The most a held block may weigh, counted as the UTF-8 bytes of its JSON string. */
export const HELD_FRONTMATTER_MAX_BYTES = 16_384;

/**
 * Why a text is not a block the note may hold: "shape" unless it is exactly one front-matter
 * block ("---" and LF, no CR, no NUL, its closing "---" line ending the text), "size" when its
 * JSON string passes the cap; null when it may be held.
 */
export function heldFrontmatterProblem(text: string): "shape" | "size" | null {
  if (!text.startsWith("---\n") || text.includes("\r") || text.includes("\u0000")) return "shape";
  if (frontmatterEnd(text) !== text.length) return "shape";
  return jsonStringBytes(text) > HELD_FRONTMATTER_MAX_BYTES ? "size" : null;
}

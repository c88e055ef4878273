// An alias note stands for another note: its whole body is one wiki link to that note's id.
//
// Pure; callable from any thread.

import { isRecordId } from "./ids";

const ONE_LINK = /^\[\[([^[\]\r\n]*)\]\]$/;
/** Bodies longer than this cannot be one link to a record id, blanks included, and are not read. */
const ALIAS_BODY_MAX = 4096;

/** The id an alias body links to, else null. */
export function aliasTargetOfBody(body: string): string | null {
  if (body.length > ALIAS_BODY_MAX && body.trim().length > ALIAS_BODY_MAX) return null;
  const match = ONE_LINK.exec(body.trim());
  if (match === null) return null;
  const inner = (match[1] as string).trim();
  return isRecordId(inner) ? inner : null;
}

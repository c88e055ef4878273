// Trash tokens: what was trashed together is brought back together. A token names the person
// who trashed (a short tag of their uid) and the gesture (a record id).
//
// Pure; callable from any thread.

import { hashText } from "../hash";
import { isRecordId } from "../ids";

export const TRASH_TAG_CHARS = 6;
const TOKEN = /^([A-Za-z0-9_-]{6})\.(.*)$/;

/** The tag of a person in their tokens. */
export function trashTag(uid: string): string {
  return hashText(uid).slice(0, TRASH_TAG_CHARS);
}

export function makeTrashToken(uid: string, gestureId: string): string {
  return trashTag(uid) + "." + gestureId;
}

/** Whether the token is well formed and, unless the uid is empty, the person's own. */
export function personsToken(token: unknown, uid: string): boolean {
  if (typeof token !== "string") return false;
  const match = TOKEN.exec(token);
  if (match === null || !isRecordId(match[2])) return false;
  return uid === "" || match[1] === trashTag(uid);
}

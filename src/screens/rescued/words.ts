// The words of the Rescued place: where an entry came from, what a move's refusal means, and
// the place's fixed texts. Plain functions, tested without a page.

import { reasonWords } from "../../lib/rescued/types";

export const RESCUED_WORDS = Object.freeze({
  title: "Rescued",
  description: "Words that could not be saved to a shelf. They are kept on this device only.",
  empty: "Nothing is in Rescued.",
  gone: "This is no longer in Rescued.",
  rescued: "Your words are in Rescued.",
  changed: "This changed after you were asked, so it was not deleted. It is still in Rescued.",
  noShelf: "Open a shelf to move this into it.",
  deleteBody: "Rescued holds the only copy. It is on this device and nowhere else.",
  deleteConfirm: "Delete permanently",
  partly: "Only part of this was added to the folder. The rest is still in Rescued.",
  copyFailed: "Could not copy the text. Try again.",
  saveFailed: "Could not save the file. It is still in Rescued.",
  copied: "Copied.",
  saved: "Saved.",
  moved: "Moved into the folder.",
  deleted: "Deleted.",
  loading: "Loading…",
});

/** The delete question's title. */
export function deleteQuestion(title: string): string {
  return "Delete \u201c" + (title.trim() === "" ? "Untitled" : title) + "\u201d permanently?";
}

/** Where the words came from: the shelf's name ("Untitled shelf" when blank), " / " and the folder path. */
export function placeOf(entry: { shelfName: string; folderPath: string }): string {
  const shelf = entry.shelfName.trim() === "" ? "Untitled shelf" : entry.shelfName;
  return entry.folderPath.trim() === "" ? shelf : shelf + " / " + entry.folderPath;
}

export { reasonWords };

/** What a move's refusal tells the person. */
export function moveRefusalWords(reason: string): string {
  switch (reason) {
    case "partly":
      return RESCUED_WORDS.partly;
    case "no_grant":
    case "read_only":
    case "owner_only":
      return "You can't add to that folder. Choose another.";
    case "not_open":
    case "stale_session":
      return "The open shelf changed. Choose a folder again.";
    case "device_full":
    case "no_room":
      return "This device has no room left. Free some space on it, then try again.";
    case "too_large":
    case "file_too_large":
      return "This is over the shelf's size limit. Save it as a file instead.";
    case "storage_full":
      return "The shelf has no room for this. Save it as a file instead.";
    default:
      return "Could not move this. It is still in Rescued.";
  }
}

/** An entry's time as the list shows it. */
export function timeOf(at: number, now = Date.now()): string {
  const d = new Date(at);
  const today = new Date(now);
  const sameDay = d.getFullYear() === today.getFullYear() && d.getMonth() === today.getMonth() && d.getDate() === today.getDate();
  return sameDay ? d.toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" }) : d.toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" });
}

/** How many earlier sets an entry keeps, in words; "" when none. */
export function earlierWords(n: number): string {
  if (n <= 0) return "";
  return n === 1 ? "1 earlier version" : n + " earlier versions";
}

/** What a sign-out names of Rescued: the entries' titles. */
export function signOutRescuedLine(titles: readonly string[]): string {
  return "Rescued holds these on this device only: " + titles.map((t) => (t.trim() === "" ? "Untitled" : t)).join(", ");
}

/** Marks of a listing's entries of one shelf: id with time and earlier count. */
export function shelfMarks(entries: readonly { id: string; at: number; earlier: number }[], shelfId: string): Map<string, string> {
  const marks = new Map<string, string>();
  for (const e of entries) {
    const parts = e.id.split(".");
    if (parts[1] === shelfId) marks.set(e.id, e.at + ":" + e.earlier);
  }
  return marks;
}

/** Whether words of the shelf arrived in Rescued between two listings (an entry new or grown). */
export function wordsArrived(before: ReadonlyMap<string, string>, after: ReadonlyMap<string, string>): boolean {
  for (const [id, mark] of after) if (before.get(id) !== mark) return true;
  return false;
}

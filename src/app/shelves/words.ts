// What the home route, the shelf frame and the shelf dialogs say. Pure.

export const WORDS = Object.freeze({
  notShared: "That shelf isn't shared with this account.",
  noShelfYet: "You don't have a shelf yet.",
  listFailed: "Your list of shelves did not load. The server or the connection failed.",
  deviceListFailed: "This device's shelves could not be read.",
  openingDevice: "Opening this device's shelves…",
  signedOutAgain: "You're signed out. Sign in again to open your shelves.",
  sessionEndedOpen: "You're signed out. Sign in again to download this shelf to this device.",
  storedCopy: "This device holds a copy of your shelves saved by another version of the app. This version cannot open it.",
  storedCopyHow: "To open your shelves here, clear this site's data in your browser's settings, then reload the page. Changes that never reached the server are lost with it.",
  offline: "Connect to the internet to download this shelf.",
  shelfFailed: "This shelf did not load. The server or the connection failed.",
  tryAgain: "Try again",
  signIn: "Sign in",
  signInToSync: "Sign in to sync",
  makingShelf: "Making your shelf…",
  makeFailed: "Could not make your shelf. Try again.",
  deviceMakeTitle: "Could not make the shelf",
  deviceMake: "This device could not make a new shelf. Try again.",
  deviceRenameTitle: "Could not rename the shelf",
  deviceRename: "This device could not rename the shelf. Try again.",
  noOtherDeviceShelf: "This device's shelves could not be read. Nothing was removed.",
  closeTitle: "Could not close the shelf",
  closeUnsaved: "A note open on this device has changes it could not save, so this device keeps its copy of the shelf. Save the note, then close the shelf.",
  closeOnly: "This is the only one of your shelves this device keeps. Open another shelf here first.",
  closeElse: "This shelf can't be closed on this device.",
  closeThrew: "This device could not remove its copy. Nothing was lost; try again.",
  deletedEmpty: "A shelf you delete is listed here for 30 days, and you can restore it until then.",
  rescuedHolds: "Rescued holds words kept on this device. ",
  openRescued: "Open Rescued",
});

/// A shelf's name as the page shows and compares it: control characters (which no one can type
/// or see, and which leave a button without a name) become spaces, and the ends are trimmed.
export function shownShelfName(name: string): string {
  // eslint-disable-next-line no-control-regex
  return name.replace(/[\u0000-\u001f\u007f-\u009f]+/g, " ").trim();
}

/// What the page says of listed shelves it leaves out because their ids are not ones it can open.
export function unopenableShelves(count: number): string {
  return count === 1
    ? "1 shelf of your account is not shown: the server listed it with an id this app cannot open."
    : `${count} shelves of your account are not shown: the server listed them with ids this app cannot open.`;
}

/// The name of an account's first shelf: the person's name, an apostrophe, an "s" unless the
/// name ends in one, and "Shelf".
export function firstShelfName(displayName: string): string {
  const name = displayName.trim() || "My";
  return name + "'" + (/s$/i.test(name) ? "" : "s") + " Shelf";
}

/// The words of a refused rename, delete or leave.
export function shelfRefusalWords(reason: string, verb: "rename" | "delete" | "leave"): string {
  switch (reason) {
    case "unreachable":
      return "The shelf is on the server. Try again when you are online.";
    case "name_mismatch":
      return "Type the shelf's name exactly.";
    case "syncing":
      return "This shelf is being synced to your account. Stop the sync first, then delete it.";
    case "not_owner":
      return verb === "leave" ? "The shelf's owner cannot leave it." : "Only the shelf's owner can " + verb + " it.";
    case "is_owner":
      return "The shelf's owner cannot leave it.";
    case "bad_name":
      return "A shelf needs a name.";
    case "not_deleted":
      return "This shelf was not deleted.";
    case "not_member":
    case "no_shelf":
      return "This shelf is not yours any more.";
    default:
      return "That did not work.";
  }
}

function counted(n: number, one: string, many: string): string {
  return String(n) + " " + (n === 1 ? one : many);
}

/// The words of a refused close on this device.
export function closeRefusalWords(refusal: { reason: string; changes?: number; files?: number; keptOnlyHere?: readonly string[] }): string {
  switch (refusal.reason) {
    case "unsent": {
      const parts = [
        ...((refusal.changes ?? 0) > 0 ? [counted(refusal.changes ?? 0, "change", "changes")] : []),
        ...((refusal.files ?? 0) > 0 ? [counted(refusal.files ?? 0, "file", "files")] : []),
      ];
      const what = parts.length === 0 ? "Some changes" : parts.join(" and ");
      const only = (refusal.keptOnlyHere ?? []).length === 0 ? "" : " " + keptOnlyHereWords(refusal.keptOnlyHere ?? []);
      return what + " on this shelf have not synced yet, so this device keeps its copy." + only + " Close it once they have synced.";
    }
    case "unsaved":
      return WORDS.closeUnsaved;
    case "only_shelf":
      return WORDS.closeOnly;
    default:
      return WORDS.closeElse;
  }
}

/// Names joined by ", " and " and ".
export function joinNames(names: readonly string[]): string {
  if (names.length <= 1) return names.join("");
  return names.slice(0, -1).join(", ") + " and " + names[names.length - 1];
}

function keptOnlyHereWords(names: readonly string[]): string {
  return (names.length === 1 ? "The shelf " : "The shelves ") + joinNames(names) + (names.length === 1 ? " is" : " are") + " only on this device.";
}

/// The typed-name confirmation of a delete, with the name in curly quotes.
export function deletePrompt(name: string, deviceShelf: boolean): string {
  return deviceShelf
    ? "Type “" + name + "” to delete it. This shelf is on this device only: once deleted, nothing can restore it."
    : "Type “" + name + "” to confirm you want to permanently delete this shelf and everything in it: its notes, files and folders, and every version of them.";
}

export const LEAVE_WORDS = Object.freeze({
  title: "Leave this shelf?",
  body: "You stop seeing it on every device you use. The owner can add you again.",
});

/// The question of closing a shelf on this device.
export function closePrompt(name: string): string {
  return "This device removes its copy of " + name + ". Changes not yet synced are sent first. The shelf stays in your list and on your other devices; opening it here downloads it again.";
}

const HOUR_MS = 60 * 60 * 1000;

/// A date as day, short month and year in the person's locale.
export function shortDate(ms: number, locale?: string): string {
  return new Date(ms).toLocaleDateString(locale, { day: "numeric", month: "short", year: "numeric" });
}

/// What a deleted shelf's line says, and whether it can still be restored at `now`.
export function deletedLine(shelf: { deletedAt: number; goneAt: number }, now: number, locale?: string): { words: string; restorable: boolean } {
  const deleted = "Deleted " + shortDate(shelf.deletedAt, locale);
  if (now >= shelf.goneAt - HOUR_MS) return { words: deleted + ". It goes for good within the hour.", restorable: false };
  return { words: deleted + ". You can restore it until " + shortDate(shelf.goneAt - HOUR_MS, locale) + ".", restorable: true };
}

/// What a restore answered, in words: the restored shelf's name, or the refusal's.
export function restoreWords(name: string, answer: { status: string; reason?: string }): string {
  if (answer.status === "done") return name + " is restored. It is back with your shelves.";
  switch (answer.reason) {
    case "restore_closed":
      return "It is too late to restore this shelf. It goes for good within the hour.";
    case "deletion_changed":
      return "This shelf was deleted again since this list was read. Try once more.";
    case "not_owner":
      return "Only the shelf's owner can restore it.";
    case "restore_failed":
      return "The shelf could not be restored just now. Try again.";
    case "unreachable":
      return "The shelf is on the server. Try again when you are online.";
    case "shelves_full":
      return "Your account holds as many shelves as it can. Delete one to make room, then restore this one before it goes.";
    case "storage_full":
      return "Your account's storage is full. Delete notes or files for good to make room, then restore this shelf before it goes.";
    default:
      return "That did not work.";
  }
}

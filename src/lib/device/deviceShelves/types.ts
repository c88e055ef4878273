// The device's list of its own shelves: the entry, its states and the words its failures say.
// Pure types and constants.

export type DeviceShelfState = "ready" | "copying" | "converting" | "deleting" | "deleted" | "converted";

export interface SyncFault {
  readonly since: number;
  readonly reached: unknown;
}

/// One shelf kept on this device, as the list stores it.
export interface DeviceShelfEntry {
  readonly shelfId: string;
  readonly name: string;
  readonly createdAt: number;
  readonly state: DeviceShelfState;
  readonly syncedBy?: string;
  readonly run?: string;
  readonly stopping?: true;
  readonly syncFault?: SyncFault;
  readonly syncedAs?: string;
  readonly plan?: { readonly head: number; readonly oldestSeq: number };
  readonly stopOwed?: { readonly run: string; readonly by: string };
  readonly gaveUp?: true;
  readonly settled?: true;
}

/// A device shelf as the person sees it in the list.
export interface DeviceShelf {
  readonly shelfId: string;
  readonly name: string;
  readonly syncing: boolean;
}

export const DEVICE_DB = "tesselgrove-device";
export const DEVICE_DB_VERSION = 1;
export const SHELVES_STORE = "shelves";
export const DEVICE_CHANNEL = "tesselgrove:device-shelves";
export const DEVICE_PERSON = "device-person";
export const HOME_LOCK = "device-home";
export const buildLock = (shelfId: string): string => "device-shelf-build:" + shelfId;
export const deleteLock = (shelfId: string): string => "device-shelf-delete:" + shelfId;
export const convertLock = (shelfId: string): string => "convert:" + shelfId;

export const NOT_AVAILABLE = "This device cannot hold offline shelves.";
export const LIST_WORDS = "This device's list of shelves";
export const NOT_ON_DEVICE = "That shelf is not on this device.";
export const BEING_REMOVED = "That shelf is being removed from this device.";
export const NO_LONGER_HERE = "That shelf is no longer on this device.";
export const NOT_CLOSED = "The shelf could not be closed on this device.";
export const FILES_NOT_CLEARED = "the shelf's rows in the files database could not be cleared";
export const BUILD_GONE = "The shelf being built is no longer on this device.";
export const BUILD_NOT_ZIP = "Only a shelf built from a zip goes to the account this way.";
export const NOT_GOING = "convert: the shelf is no longer going to this account";

/// The words a database written by a newer schema answers with: its own words, then the schema
/// this build reads.
export function newerSchemaWords(words: string, schema: number): string {
  return words + " was written by a newer version of the app (this build reads schema " + String(schema) + ").";
}

/// A device shelf: in use, being built, or being moved to an account.
export function isDeviceState(state: DeviceShelfState | undefined): boolean {
  return state === "ready" || state === "copying" || state === "converting";
}

/// Retired entries, kept so every window knows the shelf is gone; never shown, never changed.
export function isHidden(entry: DeviceShelfEntry): boolean {
  return entry.state === "deleted" || (entry.state === "converted" && entry.settled === true);
}

/// The list's order: by when made, ties by id in code-unit order.
export function byCreated(a: DeviceShelfEntry, b: DeviceShelfEntry): number {
  if (a.createdAt !== b.createdAt) return a.createdAt - b.createdAt;
  return a.shelfId < b.shelfId ? -1 : a.shelfId > b.shelfId ? 1 : 0;
}

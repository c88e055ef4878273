// Rescued entries: words that could not go where they belonged, kept on this device per person,
// shelf and item. Pure types, the reasons' words and the entry ids.
//
// Pure; callable from any thread.

/** The device's own person: device shelves and their rescued entries are theirs. */
export const DEVICE_PERSON = "device-person";

export type RescueReason = "deleted" | "folder_deleted" | "no_access" | "not_made" | "not_taken" | "shelf_deleted" | "shelf_left" | "shelf_removed";

/** An older set of words for the same item. */
export interface EarlierWords {
  readonly title: string;
  readonly at: number;
  readonly markdown?: string;
}

/** One entry as the store keeps it. */
export interface RescuedEntry {
  /** The account, or `DEVICE_PERSON` for shelves kept only on this device. */
  readonly person: string;
  readonly shelfId: string;
  readonly itemId: string;
  readonly kind: string;
  readonly title: string;
  readonly shelfName: string;
  readonly folderPath: string;
  readonly reason: string;
  readonly at: number;
  readonly markdown?: string;
  /** The mutation ids of the refused changes, oldest last. */
  readonly from?: readonly string[];
  /** Older sets of words, newest first. */
  readonly earlier?: readonly EarlierWords[];
}

/** What a listing shows of an entry. */
export interface RescuedSummary {
  readonly id: string;
  readonly kind: string;
  readonly title: string;
  readonly shelfName: string;
  readonly folderPath: string;
  readonly reason: string;
  readonly at: number;
  readonly earlier: number;
}

const REASON_WORDS: Readonly<Record<string, string>> = Object.freeze(
  Object.assign(Object.create(null) as Record<string, string>, {
    deleted: "The note was deleted for good.",
    folder_deleted: "The folder it was in was deleted for good.",
    no_access: "You can no longer edit there.",
    not_made: "The note could not be made.",
    not_taken: "The note could not take these words.",
    shelf_deleted: "The shelf was deleted.",
    shelf_left: "You left the shelf.",
    shelf_removed: "You were removed from the shelf.",
  }),
);

/** The words a person reads for a reason. */
export function reasonWords(reason: string): string {
  return REASON_WORDS[reason] ?? "It could not be saved to the shelf.";
}

/** An entry's id: "d" (device) or "a" (account), the shelf id and the item id, joined by ".". */
export function rescuedIdOf(entry: Pick<RescuedEntry, "person" | "shelfId" | "itemId">): string {
  return (entry.person === DEVICE_PERSON ? "d" : "a") + "." + entry.shelfId + "." + entry.itemId;
}

/** The parts of an entry id; undefined when it is not one. Shelf ids hold no ".". */
export function parseRescuedId(id: string): { device: boolean; shelfId: string; itemId: string } | undefined {
  const first = id.indexOf(".");
  const second = first < 0 ? -1 : id.indexOf(".", first + 1);
  if (second < 0) return undefined;
  const who = id.slice(0, first);
  if (who !== "a" && who !== "d") return undefined;
  const shelfId = id.slice(first + 1, second);
  const itemId = id.slice(second + 1);
  if (shelfId === "" || itemId === "") return undefined;
  return { device: who === "d", shelfId, itemId };
}

export function summaryOf(entry: RescuedEntry): RescuedSummary {
  return Object.freeze({
    id: rescuedIdOf(entry),
    kind: entry.kind,
    title: entry.title,
    shelfName: entry.shelfName,
    folderPath: entry.folderPath,
    reason: entry.reason,
    at: entry.at,
    earlier: entry.earlier?.length ?? 0,
  });
}

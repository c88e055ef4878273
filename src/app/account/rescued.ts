// The account facade's Rescued members: the listing (the signed-in account's entries, and the
// device's own for a shelf kept on the device or when no shelf is named), reading an entry,
// its outbound text, saving it as a file, moving it into a folder of the open shelf, deleting
// it; what a sign-out names of it, and what leaves with the account.
//
// Page thread only.

import { RescuedListings, type ListingObserver } from "../../lib/rescued/listing";
import { RescuedOperations, type ImportOutcome, type RescuedPorts } from "../../lib/rescued/operations";
import type { RescuedStore } from "../../lib/rescued/store";
import { DEVICE_PERSON } from "../../lib/rescued/types";
import type { UnsentPart } from "./unsent";

/** What the account application uses of Rescued. */
export interface RescuedSide {
  readonly listings: RescuedListings;
  readonly operations: RescuedOperations;
  /** The people whose entries a listing joins. */
  people(shelfId?: unknown): string[];
  /** The signed-in account's entries as a sign-out names them. */
  unsent(): Promise<UnsentPart>;
  /** Removes the account's entries the person was shown (those that came after stay). */
  removeShown(uid: string, shown: readonly { shelfId: string; itemId: string }[]): Promise<void>;
}

export interface RescuedSideDeps extends Omit<RescuedPorts, "store"> {
  store: Pick<RescuedStore, "list" | "get" | "remove" | "removeIfUnchanged" | "subscribe">;
  /** The signed-in account, or null. */
  userId: () => string | null;
  isDeviceShelf: (shelfId: string) => boolean;
}

export function rescuedSide(deps: RescuedSideDeps): RescuedSide {
  const listings = new RescuedListings(deps.store, deps.log);
  const operations = new RescuedOperations(deps);
  return {
    listings,
    operations,
    people(shelfId) {
      const uid = deps.userId();
      const named = typeof shelfId === "string" && shelfId !== "" ? shelfId : undefined;
      // An account shelf lists the account's entries; a device shelf, or the place itself,
      // lists the device's too.
      if (uid === null) return [DEVICE_PERSON];
      if (named !== undefined && !deps.isDeviceShelf(named)) return [uid];
      return [uid, DEVICE_PERSON];
    },
    async unsent() {
      const uid = deps.userId();
      if (uid === null) return {};
      const entries = await deps.store.list(uid);
      if (entries.length === 0) return {};
      return { rescued: entries.length, rescuedTitles: entries.map((e) => e.title), shown: { rescued: entries.map((e) => ({ shelfId: e.shelfId, itemId: e.itemId })) } };
    },
    async removeShown(uid, shown) {
      const failed: string[] = [];
      for (const item of shown) {
        try {
          await deps.store.remove(uid, item.shelfId, item.itemId);
        } catch (error) {
          failed.push(error instanceof Error ? error.message : String(error));
        }
      }
      if (failed.length > 0) deps.log("[logout] the account's Rescued entries could not be removed:", failed.join("; "));
    },
  };
}

const EMPTY: ListingObserver = Object.freeze({ getSnapshot: () => Object.freeze({ status: "available" as const, entries: Object.freeze([]) }), subscribe: () => () => undefined });

/// The members of the account table.
export function rescuedMembers(side: RescuedSide | undefined) {
  const missing = Object.freeze({ status: "missing" as const });
  return {
    observeRescued: (a: Record<string, unknown>) => (side === undefined ? EMPTY : side.listings.observe(side.people(a.shelfId))),
    readRescued: (a: Record<string, unknown>) => side?.operations.read(a.id) ?? missing,
    readRescuedOutbound: (a: Record<string, unknown>) => side?.operations.outbound(a.id, a.earlier) ?? Object.freeze({ status: "unavailable", reason: "missing" }),
    saveRescued: (a: Record<string, unknown>) => side?.operations.save(a.id, a.earlier) ?? Object.freeze({ status: "unavailable", reason: "failed" }),
    moveRescued: (a: Record<string, unknown>) => side?.operations.move(a.id, a.shelfId, a.folderId) ?? Object.freeze({ status: "refused", reason: "failed" }),
    deleteRescued: (a: Record<string, unknown>) => side?.operations.remove(a.id, a.shown) ?? missing,
  };
}

/** What the facade's import answered, as the move reads it. */
export function importOutcomeOf(answer: { status: string; reason?: string; refusals?: readonly { subjectId: string; reason: string }[] }): ImportOutcome {
  const refused = (answer.refusals ?? []).map((r) => ({ index: Number(r.subjectId), reason: r.reason })).filter((r) => Number.isInteger(r.index));
  if (answer.status === "locally-accepted" || answer.status === "partially-accepted") return { status: "accepted", refused };
  return { status: "rejected", reason: answer.reason ?? "failed", refused };
}

export const RESCUED_FALLBACKS = Object.freeze({
  observeRescued: EMPTY,
  readRescued: Object.freeze({ status: "missing" }),
  readRescuedOutbound: Object.freeze({ status: "unavailable", reason: "missing" }),
  saveRescued: Object.freeze({ status: "unavailable", reason: "failed" }),
  moveRescued: Object.freeze({ status: "refused", reason: "failed" }),
  deleteRescued: Object.freeze({ status: "failed" }),
});

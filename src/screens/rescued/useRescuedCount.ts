// How many entries Rescued lists: for a shelf's workspace (its tree row's count), or for the
// whole device (home's line).

import { useMemo } from "react";

import type { ListingAnswer } from "../../lib/rescued/listing";
import { useAccount, useObserved } from "../account/useAccount";

type Observer<T> = { getSnapshot: () => T; subscribe: (listener: () => void) => () => void };

export function useRescuedCount(shelfId?: string): number {
  const account = useAccount();
  const observer = useMemo(() => account.observeRescued(shelfId === undefined ? {} : { shelfId }) as Observer<ListingAnswer>, [account, shelfId]);
  const listing = useObserved(observer);
  return listing.status === "available" ? listing.entries.length : 0;
}

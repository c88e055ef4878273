// Whether the open shelf's words were rescued while its workspace shows: the toast "Your words
// are in Rescued." appears when an entry of this shelf is new or gained words, and goes when
// dismissed. What was already in Rescued when the workspace opened tells nothing.

import { useEffect, useMemo, useRef, useState } from "react";

import type { ListingAnswer } from "../../lib/rescued/listing";
import { useAccount, useObserved } from "../account/useAccount";
import { shelfMarks, wordsArrived } from "./words";

type Observer<T> = { getSnapshot: () => T; subscribe: (listener: () => void) => () => void };

export function useRescuedArrival(shelfId: string): { shown: boolean; dismiss: () => void } {
  const account = useAccount();
  const observer = useMemo(() => account.observeRescued({ shelfId }) as Observer<ListingAnswer>, [account, shelfId]);
  const listing = useObserved(observer);
  const seen = useRef<Map<string, string> | null>(null);
  const [shown, setShown] = useState(false);
  useEffect(() => {
    if (listing.status !== "available") return;
    const now = shelfMarks(listing.entries, shelfId);
    if (seen.current !== null && wordsArrived(seen.current, now)) setShown(true);
    seen.current = now;
  }, [listing, shelfId]);
  return { shown, dismiss: () => setShown(false) };
}

// What the undo tests share: the histories, the place reader and a settle of the page's queue and
// the shelf's cache.

import { replicaSettled } from "../../../lib/localCommit";
import { shelfCacheBridge } from "../../../lib/shelfCache";
import { pageHistories } from "./pageHistory";
import { histories as pageWide } from "../../../lib/history";

export { pagePlaceOf } from "../../../lib/history";

export const histories = {
  reset(): void {
    pageWide.reset();
    pageHistories.reset();
  },
};

export async function replicaSettledForTests(shelfId: string): Promise<void> {
  await replicaSettled();
  await shelfCacheBridge.settle(shelfId);
}

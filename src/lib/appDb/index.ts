// The page's per-account app database: where the editor's exit drafts, note epitaphs and Rescued
// live on the device. `appDbFor` answers the database of the account that holds a shelf.
//
// Single-threaded: the page's event loop.

import { getAuthUserId, subscribeAuthScope } from "../authScope";
import { isDeviceShelf } from "../deviceShelf";
import { platformIdb } from "../engine/idb/idb";
import { AppDbs, appAccountKey, type AppDb } from "./appDb";

export { APP_DB_OTHER_VERSION, APP_DB_PREFIX, APP_DB_VERSION, APP_STORES, AppDb, AppDbError, AppDbs, appAccountKey, appDbName, type AppStoreName } from "./appDb";

let dbs: AppDbs | undefined;
let lastUid: string | null | undefined;

/** The page's databases; a switch of the signed-in account closes the former account's connection. */
export function appDbs(): AppDbs {
  if (dbs === undefined) {
    const made = new AppDbs(platformIdb);
    dbs = made;
    lastUid = getAuthUserId();
    subscribeAuthScope(() => {
      const uid = getAuthUserId();
      if (uid === lastUid) return;
      lastUid = uid;
      made.closeAllBut([appAccountKey(uid), "device"]);
    });
  }
  return dbs;
}

/** The app database of the account that holds the shelf; undefined where the page has no IndexedDB. */
export function appDbFor(shelfId: string): AppDb | undefined {
  return appDbs().of(appAccountKey(getAuthUserId(), isDeviceShelf(shelfId)));
}

/** For tests: forget the page's databases (a fresh factory is read on next use). */
export function resetAppDbsForTests(): void {
  dbs?.closeAllBut([]);
  dbs = undefined;
}

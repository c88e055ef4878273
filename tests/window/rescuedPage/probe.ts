// Run inside the real window's page by the Rescued window test: the page's own Rescued store over
// the page's IndexedDB, and a look at the database it keeps entries in. Answers travel as JSON
// text, so words with lone surrogates or NULs cross WebDriver unchanged.

import { appDbName } from "../../../src/lib/appDb";
import { AppDbs } from "../../../src/lib/appDb/appDb";
import { RescuedStore, type RescuedEntry } from "../../../src/lib/rescued";

const dbs = new AppDbs(() => indexedDB);
const store = new RescuedStore(() => dbs);

function request<T>(r: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}

(globalThis as { __tgRescuedProbe?: unknown }).__tgRescuedProbe = {
  put: async (json: string) => store.put(JSON.parse(json) as RescuedEntry),
  get: async (person: string, shelfId: string, itemId: string) => JSON.stringify((await store.get(person, shelfId, itemId)) ?? null),
  /** The database's version, stores and their key paths. */
  tables: async (accountKey: string) => {
    const db = await request(indexedDB.open(appDbName(accountKey)));
    const names = [...db.objectStoreNames].sort();
    const tx = db.transaction(names, "readonly");
    const out = { version: db.version, stores: names.map((name) => ({ name, keyPath: tx.objectStore(name).keyPath })) };
    db.close();
    return JSON.stringify(out);
  },
};

// Run inside the real window's page by the device-store window test: the list of this device's
// shelves over WebKit's own IndexedDB, through the same table of writes and rules the Node tests
// run under fake-indexeddb. Each case gets a database of its own, deleted afterwards, so the
// page's own list is never touched. Answers travel as JSON text.

import { LIST_CHECKS, STORE_CASES, runStoreCase } from "../../../src/lib/device/deviceShelves/store.suite";

const run = Date.now().toString(36);
let made = 0;
const names: string[] = [];
function fresh(): string {
  const name = "tg-suite-device:" + run + ":" + ++made;
  names.push(name);
  return name;
}

function remove(name: string): Promise<void> {
  return new Promise((resolve) => {
    const request = indexedDB.deleteDatabase(name);
    request.onsuccess = () => resolve();
    request.onerror = () => resolve();
    request.onblocked = () => resolve();
  });
}

const failed = (error: unknown) => ({ error: error instanceof Error ? error.name + ": " + error.message : String(error) });

(globalThis as { __tgDeviceStoreProbe?: unknown }).__tgDeviceStoreProbe = {
  run: async () => {
    const cases: { name: string; got: unknown }[] = [];
    for (const c of STORE_CASES) cases.push({ name: c.name, got: await runStoreCase(indexedDB, c, fresh()).catch(failed) });
    const checks: { name: string; got: unknown }[] = [];
    for (const check of LIST_CHECKS) checks.push({ name: check.name, got: await check.run(indexedDB, fresh).catch(failed) });
    for (const name of names.splice(0)) await remove(name);
    return JSON.stringify({ cases, checks });
  },
};

// A shelf on a memory device for tests of the local commit and the facade: a real device engine
// running the notes app, bound to the shelf cache, with a signed-in owner.

import { DeviceEngine, type Transport } from "../../../shared/src/engine/device";
import { idsOf, noTransport } from "../../../shared/src/engine/device/engine.test-support";
import { MemoryDevice } from "../../../shared/src/engine/disk/memory";
import type { EngineDisk } from "../../../shared/src/engine/disk/contract";
import { notesApp } from "../../../shared/src/notesApp/app";
import { installScopeStore, signIn } from "../authScope";
import { cacheDeviceOf } from "../shelfCache/device.test-support";
import { shelfCacheBridge } from "../shelfCache";

export interface TestShelf {
  shelfId: string;
  device: MemoryDevice;
  engine: DeviceEngine;
  detach: () => void;
}

let installed = false;

/** Signs the person in (the store installed once per test file). */
export function signInAs(uid: string, shelfId: string | null): void {
  if (!installed) {
    const map = new Map<string, string>();
    installScopeStore({ get: (k) => map.get(k) ?? null, set: (k, v) => void map.set(k, v), remove: (k) => void map.delete(k) });
    installed = true;
  }
  signIn(uid, shelfId);
}

/** Opens the shelf on a device (a fresh memory device unless given) and binds it to the cache. */
export async function openTestShelf(shelfId: string, options: { device?: MemoryDevice; uid?: string; disk?: EngineDisk; transport?: Transport; facts?: unknown } = {}): Promise<TestShelf> {
  const device = options.device ?? new MemoryDevice();
  signInAs(options.uid ?? "u1", shelfId);
  const disk = options.disk ?? (await device.open(shelfId));
  const engine = await DeviceEngine.boot(disk, notesApp, options.transport ?? noTransport, { now: () => device.now(), newId: idsOf(device), actor: { uid: options.uid ?? "u1", role: "owner" }, ...(options.facts === undefined ? {} : { facts: options.facts }) });
  shelfCacheBridge.attach(shelfId, cacheDeviceOf(engine));
  await shelfCacheBridge.hydrate(shelfId);
  const detach = (): void => shelfCacheBridge.detach(shelfId);
  return { shelfId, device, engine, detach };
}

// A shelf kept only on this device, for the mirror's tests: the device person's offline registry
// over fake IndexedDB (its engine database and its offline store), the notes app behind the local
// transport, the shelf's device bound to the shelf cache as the page binds the shown shelf.

import { IDBFactory } from "fake-indexeddb";
import { notesApp } from "../../../../shared/src/notesApp/app";
import { IdbDisks } from "../../engine/idb/idbDisks";
import type { Presence } from "../../engine/leader";
import { offlineRegistry } from "../../engine/offline/offlineRegistry";
import { ShelfStore } from "../../engine/offline/shelfStore";
import type { DeviceRegistry } from "../../engine/registry/registry";
import { LocksProfile } from "../../engine/registry/locks.test-support";
import { configureLocalCommit, DEVICE_PERSON } from "../../localCommit";
import { signInAs } from "../../localCommit/shelf.test-support";
import { shelfCacheBridge } from "../../shelfCache";
import type { RigShelf } from "./mirrorRig.test-support";

const hidden: Presence = { shown: () => false, online: () => true, listen: () => () => undefined };
let n = 0;

export interface OfflineShelf {
  shelf: RigShelf;
  registry: DeviceRegistry;
  /** The words of a note as the shelf's offline store holds them, once the leader has landed what is owed. */
  stored: (noteId: string) => Promise<string | undefined>;
}

export async function openOfflineShelf(): Promise<OfflineShelf> {
  const shelfId = "0MIRROR" + String(++n).padStart(6, "0");
  configureLocalCommit({ isDeviceShelf: () => true });
  signInAs("u1", shelfId);
  const factory = new IDBFactory();
  const registry = offlineRegistry({
    person: DEVICE_PERSON,
    app: notesApp,
    stores: factory,
    locks: new LocksProfile().tab(),
    disks: new IdbDisks({ factory, channel: undefined }),
    channel: undefined,
    presence: hidden,
    random: () => 0.5,
    facts: { blobLanded: () => true },
  });
  registry.start();
  const device = await registry.show(shelfId);
  if (device === null) throw new Error("the offline shelf did not open");
  // The leader reads the shelf from its store once: its rows are then listed whole.
  await registry.syncNow(shelfId);
  shelfCacheBridge.attach(shelfId, device);
  await shelfCacheBridge.hydrate(shelfId);
  const detach = (): void => {
    shelfCacheBridge.detach(shelfId);
    void registry.dispose();
  };
  const stored = async (noteId: string): Promise<string | undefined> => {
    await registry.syncNow(shelfId);
    const store = await ShelfStore.open(factory, shelfId, notesApp.kinds, false);
    try {
      await store.head();
      return store.source.text("note", noteId, "body");
    } finally {
      store.close();
    }
  };
  return { shelf: { shelfId, engine: device.engine, detach }, registry, stored };
}

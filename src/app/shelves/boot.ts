// The device services' steps for shelves on this device: the registries' listeners (a shelf
// taken off this device lets its cache go), then the local commit learns which shelves are the
// device's own (their person is the device person), and the list is opened and read, with
// builds and deletions left half done finished.

import { deviceServices } from "../../lib/boot/start";
import { configureLocalCommit, localCommitPorts } from "../../lib/localCommit/ports";
import { shelfCacheBridge, shelfCaches } from "../../lib/shelfCache";
import { pageSessions } from "../noteSession/page";
import { pageShelves } from "./pageShelves";
import { cacheForgetsRemoved } from "./registryListeners";

deviceServices.add({
  name: "device registry listeners",
  run: () => {
    const listeners = pageShelves().listeners;
    listeners.listen(cacheForgetsRemoved(shelfCacheBridge, shelfCaches));
    // A shelf is removed only once its tabs saved and the person let its changes go (a logout
    // with removal, closing it here, deleting it): its note sessions hold nothing left to keep,
    // and must not hold the page when it leaves.
    listeners.listen({
      removed: ({ shelfId }) => {
        for (const session of pageSessions().sessions.sessions(shelfId)) void session.close("discard-draft").catch(() => undefined);
      },
    });
  },
});

deviceServices.add({
  name: "device shelves",
  run: async () => {
    if (typeof indexedDB === "undefined") return;
    const shelves = pageShelves();
    // Other parts install their own ports of the local commit: keep theirs, add this one.
    configureLocalCommit({ ...localCommitPorts(), isDeviceShelf: (shelfId) => shelves.list.isDeviceShelf(shelfId) });
    await shelves.list.start();
  },
});

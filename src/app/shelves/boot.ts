// The device services' steps for shelves on this device: the registries' listeners (a shelf
// taken off this device lets its cache go), then the local commit learns which shelves are the
// device's own (their person is the device person), and the list is opened and read, with
// builds and deletions left half done finished.

import { deviceServices } from "../../lib/boot/start";
import { configureLocalCommit, localCommitPorts } from "../../lib/localCommit/ports";
import { shelfCacheBridge, shelfCaches } from "../../lib/shelfCache";
import { pageShelves } from "./pageShelves";
import { cacheForgetsRemoved } from "./registryListeners";

deviceServices.add({
  name: "device registry listeners",
  run: () => {
    pageShelves().listeners.listen(cacheForgetsRemoved(shelfCacheBridge, shelfCaches));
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

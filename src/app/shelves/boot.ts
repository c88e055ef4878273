// The device services' step for this device's shelves: the local commit learns which shelves are
// the device's own (their person is the device person), then the list is opened and read, with
// builds and deletions left half done finished.

import { deviceServices } from "../../lib/boot/start";
import { configureLocalCommit, localCommitPorts } from "../../lib/localCommit/ports";
import { pageShelves } from "./pageShelves";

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

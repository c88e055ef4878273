// The device services' step for this device's shelves: the list is opened and read at start,
// with builds and deletions left half done finished.

import { deviceServices } from "../../lib/boot/start";
import { pageShelves } from "./pageShelves";

deviceServices.add({
  name: "device shelves",
  run: async () => {
    if (typeof indexedDB === "undefined") return;
    await pageShelves().list.start();
  },
});

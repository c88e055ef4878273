// Run inside the real window's page by the shelves' window tests: what another window of the
// program does to this one through what they share (the device's list of shelves in IndexedDB,
// its channel, the tabs' save protocol and their Web Locks), made with the list's own store code
// so this window hears exactly what another window's writes look like.

import { VAULT_CHANNEL, VISIBLE_LOCK_PREFIX } from "../../../src/app/account/vault";
import { DeviceShelfStore } from "../../../src/lib/device/deviceShelves/store";
import { DEVICE_CHANNEL } from "../../../src/lib/device/deviceShelves/types";

const OTHER_TAB = "other-window";

(globalThis as { __tgOtherWindow?: unknown }).__tgOtherWindow = {
  /// The first step of another window's delete of a device shelf: its entry marked "deleting"
  /// and the list's channel told. (This window, hearing it, finishes the removal itself when the
  /// other one has not.) Answers the state the entry had.
  deleteDeviceShelf: async (shelfId: string): Promise<string> => {
    const store = await DeviceShelfStore.open(indexedDB);
    try {
      const before = await store.setDeleting(shelfId);
      const channel = new BroadcastChannel(DEVICE_CHANNEL);
      channel.postMessage({ type: "changed" });
      channel.close();
      return String(before);
    } finally {
      store.close();
    }
  },

  /// Another visible window of the account that cannot save what it holds (its disk full, say):
  /// it answers every ask to save with "not saved". Lasts for the page's life.
  refuseToSave: (): void => {
    void navigator.locks.request(VISIBLE_LOCK_PREFIX + OTHER_TAB, () => new Promise<void>(() => undefined));
    const channel = new BroadcastChannel(VAULT_CHANNEL);
    channel.onmessage = (event: MessageEvent<{ type?: string; ask?: string }>) => {
      if (event.data?.type === "save-drafts" && typeof event.data.ask === "string")
        channel.postMessage({ type: "drafts-saved", ask: event.data.ask, tab: OTHER_TAB, saved: false });
    };
  },
};

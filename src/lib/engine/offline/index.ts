// Shelves kept only on this device: their store, their transport and the person's registry of them.
export { PastNotRead, ShelfStore, ShelfStoreAbsent, shelfDbName, WORDS_BUDGET, type DeleteReason, type WalkBack } from "./shelfStore";
export { CommitLeaseLost, LocalTransport, type Burials, type LocalTransportOptions } from "./localTransport";
export { deleteOfflineShelf, offlineAccount, offlineRegistry, type OfflineRegistryOptions } from "./offlineRegistry";
export { HandedStores } from "./handedStores";

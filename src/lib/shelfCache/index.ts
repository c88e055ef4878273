// The shelf cache: rows every screen reads synchronously, kept current from each open device.
// Screens and the facade use only what this module exports.

export { NO_SHELF, ShelfCaches, type PublicationListener } from "./cache";
export { CacheBridge, cacheRowOf, keepNothing, type BridgeOptions, type CacheDevice, type CacheEngine, type RefusalKeeper } from "./bridge";
export { applicationRefusalsOf, pendingRanks, pendingRecordOf, pendingRecordsOf, type PendingRank } from "./pending";
export { Snapshots, type MarksSource, type ShelfSnapshot, type Visit } from "./snapshot";
export { CACHED_KINDS, FAMILIES, emptyMeta, familyOfKind } from "./types";
export type { ApplicationRefusal, CacheMeta, CacheRow, Family, FolderCreation, PendingRecord, Publication, RefusedFile } from "./types";

import { CacheBridge } from "./bridge";
import { ShelfCaches } from "./cache";
import { Snapshots } from "./snapshot";

/// The page's one set of shelf caches, its bridge and its snapshots.
export const shelfCaches = new ShelfCaches();
export const shelfCacheBridge = new CacheBridge(shelfCaches);
export const shelfSnapshots = new Snapshots(shelfCaches);

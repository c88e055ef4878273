// One account's shelves in a tab: which tab leads each shelf's wire, statuses shared between
// tabs, sync now from any tab, and closing, logging out and removal.

export { DeviceRegistry, readDevicesMessage, type RegistryOptions } from "./registry";
export { nameOf, ShelfNotServed, WireSessionRefused } from "./names";
export { platformLocks, type LockOptions, type Locks } from "./locks";

// The page's engine disks: one shelf's IndexedDB database opened as an engine disk, and the
// operations on databases by name (owed changes, fencing, standing, removal, copies).

export { IdbDisk, diskChannelName, type IdbDiskOptions } from "./idbDisk";
export { IdbDisks, type IdbDisksOptions } from "./idbDisks";
export type { CopyOptions, CopyTransform, JoinOptions } from "./copy";
export { platformChannel, type ChannelFactory, type ChannelLike } from "./channel";

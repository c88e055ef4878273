// How many rows one bulk change may name: enough for a large folder's worth of notes, few
// enough that one entry stays well under the door's entry limit.
//
// Pure; callable from any thread.

export const BULK_MAX_ENTRIES = 6_000;

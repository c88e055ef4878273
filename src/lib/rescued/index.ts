// Rescued: words kept on this device when they could not go where they belonged.

export { accountKeyOfPerson, grownEntry, RESCUED_CHANNEL_PREFIX, RESCUED_NOT_WRITTEN, RescuedNotWritten, RescuedStore, rescuedStore, type ChannelOpener, type PutOutcome } from "./store";
export { DEVICE_PERSON, parseRescuedId, reasonWords, rescuedIdOf, summaryOf, type EarlierWords, type RescuedEntry, type RescuedSummary, type RescueReason } from "./types";

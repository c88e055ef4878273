// The device engine: one shelf's acked rows and this device's queue on an engine disk, the live
// view over them, and the steps that change them. Hosts (the page's shelf device, the helper
// host's self-tests) use only what this module exports.

export { DeviceEngine } from "./device";
export type { LandHow } from "./engine";
export type { Transport, TransportAnswer } from "./transport";
export { CHANGES_TOLD_MAX, ChangesMoved, WORDS_RAM_KEEP, WORDS_RAM_MAX } from "./types";
export type {
  Applied,
  AppWrite,
  BootOptions,
  Capture,
  GroupAnswer,
  GroupMember,
  GroupOptions,
  MutateOptions,
  Outcome,
  Refused,
  RowName,
  SaveOptions,
  Tried,
  TryChange,
  Unchanged,
} from "./types";
export { heldAt, ownLanded, rebaseOff } from "./bases";

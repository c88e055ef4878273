// The mirror pass's seam: one pass over a mirrored shelf and its folder (`runMirrorPass`), the
// shelf as the pass sees it (`shelfMirrorApp`, over the local commit and the shelf cache), and
// the native shell's port with its strict readers; the loop of one shelf (`runLocalCopy`) and the
// page's set of loops that starts and stops them (`MirrorLoopSet`, the settings' `MirrorLoops`).

export { shelfMirrorApp, type MirrorApp, type ShelfMirrorOptions, type WordsKeeper } from "./appPort";
export { MIRROR_BASE_STORE, readBase, ROOT_KEY, type Base, type BaseItem, type BaseWrites } from "./base";
export { layoutOf, layoutOfRecords, noteFileText, type Layout, type LayoutItem } from "./layout";
export { BATCH_MAX, REPLANS_MAX, runMirrorPass, STEPS_PER_PASS, type PassResult } from "./pass";
export type { Held, KeptWords } from "./planner";
export { contentReference, parseExecuteAnswer, parseScanAnswer, readContentReference, ShellFault, type DiskOp, type ExecuteAnswer, type ScanAnswer, type ShellPort, type Snapshot } from "./shellPort";
export { BUSY_FIRST_MS, BUSY_MAX_MS, IDLE_MS, REFUSED_MS, runLocalCopy, UNAVAILABLE_FIRST_MS, UNAVAILABLE_MAX_MS, type LocalCopy, type LocalCopyPorts, type LoopShell, type LoopTimers } from "./runner";
export { CHANGES_QUIET_MS, HINTS_POLL_MS, LOCK_PREFIX, MirrorLoopSet, outcomeOf, ownedOf, type LoopSetPorts, type LoopShelf } from "./loops";
export { pageShell, type PageShell } from "./pageShell";
export { FETCHES_AT_ONCE, MirrorFetches, readFetchAsk, type FetchOutcome, type FetchPorts } from "./fetches";

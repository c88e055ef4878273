// The mirror pass's seam: one pass over a mirrored shelf and its folder (`runMirrorPass`), the
// shelf as the pass sees it (`shelfMirrorApp`, over the local commit and the shelf cache), and
// the native shell's port with its strict readers. The loop that runs passes is the program's.

export { shelfMirrorApp, type MirrorApp, type ShelfMirrorOptions, type WordsKeeper } from "./appPort";
export { MIRROR_BASE_STORE, readBase, ROOT_KEY, type Base, type BaseItem, type BaseWrites } from "./base";
export { layoutOf, layoutOfRecords, noteFileText, type Layout, type LayoutItem } from "./layout";
export { BATCH_MAX, REPLANS_MAX, runMirrorPass, STEPS_PER_PASS, type PassResult } from "./pass";
export type { Held, KeptWords } from "./planner";
export { contentReference, parseExecuteAnswer, parseScanAnswer, readContentReference, ShellFault, type DiskOp, type ExecuteAnswer, type ScanAnswer, type ShellPort, type Snapshot } from "./shellPort";

// Refused changes keep their words: the keeper of the device's kept refusals, and the calls the
// editor and the mirror use to keep words a page could not save.

export { keepRefusedWords, NOT_HERE_YET, NotHereYet, saveRefusedWords, whenRowsHere, type KeptWhere, type SavedWhere } from "./calls";
export { BYTES_AGAIN_MAX, installRefusalKeeper, keepRefusals } from "./keeper";
export { configureKeeper, keeperPorts, resetKeeper, type KeeperPorts } from "./ports";
export { rescuedPersonOf, watchRescuedChanges } from "./rescuedOf";
export { refusedWritingOf, settlingOf, type RefusedWriting } from "./settling";
export type { RefusedWords } from "./words";

// The limits of one formula. Counts are of UTF-16 code units, the unit the editor counts in.

export { FORMULA_VERSION } from "../libraryDefinition";
export const SOURCE_MAX = 16_384;
export const NESTING_MAX = 64;
export const NODES_MAX = 2048;
export const STEPS_MAX = 100_000;
export const LIST_MAX = 10_000;
export const TEXT_MAX = 1_000_000;
export const CHAIN_MAX = 15;
/** Compiles kept per schema before the cache is emptied. */
export const COMPILE_CACHE_MAX = 200;

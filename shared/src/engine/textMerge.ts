// The engine's name for the three-way merge of a text field's words: the door's transaction,
// the device's rebase and the notes model all call it, so that they merge alike.

export { merge3 as mergeText, type MergeAnswer } from "../merge/diff3";

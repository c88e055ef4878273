// The notes app's mutators by name. Each later family of mutators adds its entries here; the
// app wraps every one of them alike (base folding, workspace guard, argument errors).
//
// Pure; callable from any thread.

import type { Mutator } from "../../engine/run";
import { TEXT_MUTATION } from "../../engine/text";
import { noteText } from "../noteText";

export const NOTES_MUTATORS: Readonly<Record<string, Mutator>> = Object.freeze({
  [TEXT_MUTATION]: noteText,
});

// The notes app the engine runs for every notes shelf: its kinds, its mutators, who may make
// which change, where a change's base row is found, and how pending saves join.
//
// Pure; callable from any thread.

import { Refusal } from "../engine/model";
import { putOwn } from "../engine/own";
import type { App, Mutator } from "../engine/run";
import { TEXT_MUTATION } from "../engine/text";
import { notesAhead } from "./ahead";
import { ArgError, BAD_ARGS } from "./args";
import { notesCheck } from "./check";
import { annotatedFight } from "./fights";
import { NOTES_KINDS } from "./kinds";
import { guarded } from "./mutators/guard";
import { NOTES_MUTATORS } from "./mutators/index";
import { joinTextArgs } from "./joinTextArgs";
import { notesBaseRow, notesGuardRevs, notesUnmade, withRowBase } from "./rowBase";

/**
 * The workspace guard around a mutator, and its argument errors turned into the refusal
 * "bad_args": a malformed change lands refused, never failing the request it rode in.
 */
export function rules(name: string, mutator: Mutator): Mutator {
  const inner = guarded(name, mutator);
  return async (tx, args, ctx) => {
    try {
      await inner(tx, args, ctx);
    } catch (e) {
      if (e instanceof ArgError) throw new Refusal(BAD_ARGS);
      throw e;
    }
  };
}

/** Every mutator of a table wrapped alike: base folding around the guard and argument errors. */
export function wrapMutators(table: Readonly<Record<string, Mutator>>): Readonly<Record<string, Mutator>> {
  const out: Record<string, Mutator> = {};
  for (const name of Object.keys(table)) putOwn(out, name, withRowBase(rules(name, table[name] as Mutator), name === TEXT_MUTATION));
  return Object.freeze(out);
}

export const notesApp: App = Object.freeze({
  kinds: NOTES_KINDS,
  mutators: wrapMutators(NOTES_MUTATORS),
  check: notesCheck,
  baseRow: notesBaseRow,
  unmade: notesUnmade,
  guardRevs: notesGuardRevs,
  fought: annotatedFight,
  ahead: notesAhead,
  joinArgs: joinTextArgs,
});

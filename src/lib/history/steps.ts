// Steps' commands joined and trimmed: two updates of one record in a step become one, an update
// that would set what is already there is dropped, and two steps of one edit session merge into
// one whose undo restores the value from before the session.
//
// Pure; callable from any thread.

import { countedLabel, EDIT_COUNT_LABEL } from "./labels";
import type { GuardField, InverseCommand, Step } from "./types";

/** Updates that merge: the older state's values win, the guards are united (the newer's first). */
const MERGING: ReadonlySet<string> = new Set(["note.setProperties", "file.setProperties", "folder.update", "view.update", "action.update", "filter.update"]);
const NOT_VALUES = new Set(["id", "workspaceGuard", "sets", "deletes", "freeformKeys", "baseRev"]);

type Values = Map<string, { value: unknown } | { deleted: true }>;

function recordOf(c: InverseCommand): string {
  return c.name + "\u0000" + String(c.args.id ?? "");
}

function guardOf(c: InverseCommand): GuardField[] {
  const g = c.args.workspaceGuard as { fields?: GuardField[] } | undefined;
  return g?.fields ?? [];
}

function valuesOf(c: InverseCommand): Values {
  const out: Values = new Map();
  if (c.name.endsWith(".setProperties")) {
    const sets = (c.args.sets ?? {}) as Record<string, unknown>;
    for (const k of Object.keys(sets)) out.set("properties\u0000" + k, { value: sets[k] });
    for (const k of (c.args.deletes ?? []) as string[]) out.set("properties\u0000" + k, { deleted: true });
  } else for (const k of Object.keys(c.args)) if (!NOT_VALUES.has(k)) out.set(k, { value: c.args[k] });
  return out;
}

function commandOf(template: InverseCommand, values: Values, fields: GuardField[]): InverseCommand {
  const args: Record<string, unknown> = { id: template.args.id };
  if (template.name.endsWith(".setProperties")) {
    const sets: Record<string, unknown> = {};
    const deletes: string[] = [];
    for (const [k, v] of values) {
      const key = k.slice("properties\u0000".length);
      if ("deleted" in v) deletes.push(key);
      else sets[key] = v.value;
    }
    args.sets = sets;
    if (deletes.length > 0) {
      args.deletes = deletes;
      args.freeformKeys = deletes;
    }
  } else for (const [k, v] of values) if ("value" in v) args[k] = v.value;
  args.workspaceGuard = { fields };
  return { name: template.name, args };
}

const pathKey = (path: readonly string[]): string => path.join("\u0000");

/** One update from two of the same record: `older` restores the older state, so its values win. */
function mergeTwo(newer: InverseCommand, older: InverseCommand): InverseCommand {
  const values: Values = new Map(valuesOf(newer));
  for (const [k, v] of valuesOf(older)) values.set(k, v);
  const fields = new Map<string, GuardField>();
  for (const f of guardOf(older)) fields.set(pathKey(f.path), f);
  for (const f of guardOf(newer)) fields.set(pathKey(f.path), f);
  return commandOf(newer, values, [...fields.values()]);
}

function canonical(v: unknown): string {
  return JSON.stringify(v === undefined ? null : v);
}

/** Whether an update would set only what its guard says is there already. */
export function setsItsGuard(c: InverseCommand): boolean {
  if (!MERGING.has(c.name)) return false;
  const guard = new Map(guardOf(c).map((f) => [pathKey(f.path), f.value]));
  for (const [k, v] of valuesOf(c)) {
    if (!guard.has(k)) return false;
    const now = guard.get(k);
    if ("deleted" in v ? now !== null && now !== undefined : canonical(v.value) !== canonical(now)) return false;
  }
  return true;
}

/** A step's commands with updates of one record joined (the later, older state winning) and no-ops dropped. */
export function compact(commands: readonly InverseCommand[]): InverseCommand[] {
  const out: (InverseCommand | undefined)[] = [];
  const at = new Map<string, number>();
  for (const c of commands) {
    if (!MERGING.has(c.name)) {
      out.push(c);
      continue;
    }
    const key = recordOf(c);
    const i = at.get(key);
    if (i === undefined) {
      at.set(key, out.length);
      out.push(c);
    } else out[i] = mergeTwo(out[i] as InverseCommand, c);
  }
  return out.filter((c): c is InverseCommand => c !== undefined && !setsItsGuard(c));
}

/** Whether a step is a plain command step (what an edit session may merge). */
function plain(step: Step): boolean {
  return step.ranked === undefined && step.blocked === undefined && step.reserved !== true;
}

/**
 * The older step of an edit session merged with a newer one; undefined when they cannot merge.
 * The answer has no commands when the session put everything back as it was.
 */
export function mergeSession(older: Step, newer: Step): Step | undefined {
  if (!plain(older) || !plain(newer)) return undefined;
  if ((older.reversalDomain ?? "") !== (newer.reversalDomain ?? "") || (older.indivisible === true) !== (newer.indivisible === true)) return undefined;
  const olderAt = new Map<string, number>();
  older.commands.forEach((c, i) => olderAt.set(recordOf(c), i));
  const merged = older.commands.slice();
  const fresh: InverseCommand[] = [];
  for (const c of newer.commands) {
    const i = olderAt.get(recordOf(c));
    if (i === undefined) {
      fresh.push(c);
      continue;
    }
    if (!MERGING.has(c.name)) return undefined;
    merged[i] = mergeTwo(c, merged[i] as InverseCommand);
  }
  const commands = [...fresh, ...merged].filter((c) => !setsItsGuard(c));
  const records = [...new Set([...older.records, ...newer.records])];
  let label = older.label;
  if (EDIT_COUNT_LABEL.test(label)) {
    const named = commands.map((c) => ({ kind: c.name.slice(0, c.name.indexOf(".")), id: String(c.args.id ?? "") }));
    label = countedLabel("Edit", named);
  }
  return { ...older, label, commands, records, ids: [...older.ids, ...newer.ids] };
}

// A small app of the engine's `App` shape for tests: a note kind with a text, a map, an index,
// derived and stamped values and a small values cap; a small folder kind; and mutators that
// reach every transaction call. The notes application fits the same shape later.

import { type JsonMap, type Kinds, type Mutation, type Row } from "./model";
import type { App, Mutator } from "./run";
import type { Tx } from "./tx";
import { hasOwnKey } from "./own";

// Past the length from which derivations are remembered, so tests reach that path.
export const NOTE_TEXT_MAX = 20_000;
export const NOTE_VALUES_MAX = 2_000;

export const testKinds: Kinds = {
  note: {
    text: ["body"],
    maps: ["props"],
    indexes: { folder: (v) => (typeof v.folder === "string" ? v.folder : undefined) },
    derive: (texts) => {
      const body = texts.body ?? "";
      const nl = body.indexOf("\n");
      return { title: nl < 0 ? body : body.slice(0, nl), lines: body === "" ? 0 : body.split("\n").length };
    },
    stamp: ({ at, uid }) => ({ editedAt: at, editedBy: uid }),
    textMaxBytes: NOTE_TEXT_MAX,
    valuesMaxBytes: NOTE_VALUES_MAX,
  },
  folder: {
    small: true,
    indexes: { parent: (v) => (typeof v.parent === "string" ? v.parent : undefined) },
  },
};

type Step = JsonMap & { op: string };

/** One step of the `do` mutator: every transaction call the engine offers. */
function step(tx: Tx, s: Step, base: number | undefined): void {
  const kind = (s.kind as string | undefined) ?? "note";
  const id = s.id as string;
  switch (s.op) {
    case "create":
      tx.create(kind, id, s.values as JsonMap | undefined, s.texts as Record<string, string> | undefined);
      return;
    case "set":
      tx.set(kind, id, s.values as JsonMap, base === undefined ? undefined : { base });
      return;
    case "patch":
      tx.patch(kind, id, (s.field as string | undefined) ?? "props", s.patch as JsonMap, base === undefined ? undefined : { base });
      return;
    case "edit":
      tx.editText(kind, id, (s.field as string | undefined) ?? "body", s.change as { base: unknown });
      return;
    case "remove":
      tx.remove(kind, id);
      return;
    case "move": {
      // Reads the target folder first: a folder a refused change set out to make refuses this too.
      if (tx.get("folder", s.folder as string) === undefined) tx.refuse("no_folder");
      tx.set("note", id, { folder: s.folder });
      return;
    }
    case "read":
      tx.annotate({ [`read:${kind}:${id}`]: tx.get(kind, id)?.values ?? null, [`text:${id}`]: tx.getText(kind, id, "body") });
      return;
    case "probe":
      tx.annotate({
        hash: tx.textHash("note", id, "body") ?? null,
        at: tx.getAt("note", id, s.seq as number)?.values ?? null,
        textAt: tx.getTextAt("note", id, "body", s.seq as number),
        under: Object.fromEntries(tx.keysUnder("note", "folder", (s.prefix as string | undefined) ?? "") ?? []),
        writes: tx.writes,
      });
      return;
    case "folders":
      // Listing order is not promised: a mutator that writes what it read sorts it.
      tx.annotate({ folders: tx.all((s.kind as string | undefined) ?? "folder").map((r) => r.id).sort() });
      return;
    case "find":
      tx.annotate({ found: tx.find(kind, (s.index as string | undefined) ?? "folder", s.key as string).map((r) => r.id).sort() });
      return;
    case "taken":
      tx.annotate({ taken: tx.taken(kind, (s.index as string | undefined) ?? "folder", s.key as string, id) });
      return;
    case "alone":
      tx.alone();
      return;
    case "annotate":
      tx.annotate(s.values as JsonMap);
      return;
    case "refuseRows":
      tx.refuseRows(s.reason as string, (s.rows as { kind: string; id: string }[] | undefined) ?? [{ kind, id }]);
      return;
    case "refuse":
      tx.refuse(s.reason as string);
      return;
    case "throw":
      throw new Error("a mutator fault");
    default:
      throw new Error(`test app: no step ${s.op}`);
  }
}

const doSteps: Mutator = (tx, args, context) => {
  const base = context.base !== undefined && "rev" in context.base ? context.base.rev : undefined;
  for (const s of (args.steps as Step[] | undefined) ?? []) step(tx, s, base);
};

const one =
  (op: string): Mutator =>
  (tx, args, context) =>
    doSteps(tx, { steps: [{ ...args, op }] }, context);

export const testApp: App = {
  kinds: testKinds,
  mutators: {
    do: doSteps,
    create: one("create"),
    set: one("set"),
    patch: one("patch"),
    edit: one("edit"),
    remove: one("remove"),
    move: one("move"),
    // A delete under a name that may go ahead of the rest while the account's storage is full.
    "bulk.delete": one("remove"),
    // Guarded: lands only while the note still stands at the revision the guard names.
    guarded: (tx, args) => {
      const guard = args.guard as { id: string; rev: number };
      const row = tx.get("note", guard.id);
      if (row === undefined || row.mrev !== guard.rev) tx.refuse("guard_moved");
      tx.set("note", guard.id, args.values as JsonMap);
    },
  },
  check: (mutation, actor) => (actor.role === "reader" || mutation.args.deny === true ? "denied" : undefined),
  baseRow: (mutation) => (typeof mutation.args.id === "string" ? { kind: "note", id: mutation.args.id } : undefined),
  unmade: (mutation) => (mutation.name === "create" && typeof mutation.args.id === "string" ? [{ kind: (mutation.args.kind as string | undefined) ?? "note", id: mutation.args.id }] : []),
  guardRevs: (mutation, reaim) => {
    const guard = mutation.args.guard as { id: string; rev: number } | undefined;
    if (guard === undefined) return mutation.args;
    const rev = reaim("note", guard.id, guard.rev, true);
    return rev === guard.rev ? mutation.args : { ...mutation.args, guard: { ...guard, rev } };
  },
  fought: (_entry, touch) => touch.fought !== undefined,
  // A save joining its sitting's change keeps both saves' `list` items, so a test tells joining
  // from laying the newer arguments over the older.
  joinArgs: (older, newer) => {
    const out: JsonMap = { ...older, ...newer };
    if (Array.isArray(older.list) || Array.isArray(newer.list)) out.list = [...((older.list as unknown[] | undefined) ?? []), ...((newer.list as unknown[] | undefined) ?? [])];
    return out;
  },
};

let counter = 0;
/** A mutation of the test app with a fresh id. */
export function mutation(name: string, args: JsonMap, over: Partial<Mutation> = {}): Mutation {
  counter++;
  return { id: `dev.${counter}`, name, args, ...over };
}

/** The row a store holds, or a test failure. */
export function rowOf(rows: ReadonlyMap<string, Row>, key: string): Row {
  const row = rows.get(key);
  if (row === undefined || !hasOwnKey(row, "kind")) throw new Error(`no row ${key}`);
  return row;
}

/** The door's clock and person in tests. */
export const DOOR_TIME = 1_800_000_000_000;
export const owner = { uid: "u1", role: "owner" };

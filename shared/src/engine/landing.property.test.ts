import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { canonicalJson } from "../canonicalJson";
import { hashText } from "../hash";
import { applyEntry, Behind, newRun, settleRun } from "./apply";
import { encodeEntry } from "./compactEntry.test-support";
import { entriesOfFrame, type Held } from "./frameEntry";
import { wholeAnswer } from "./leanAnswer";
import { hashesHold, MemorySource, PlainStore, resultOf } from "./memorySource.test-support";
import { DOOR_LIMITS, RequestError, SENT, type Entry, type Mutation } from "./model";
import { runMutations, type RunRequest } from "./run";

// Properties run many requests each: they get time enough for a loaded machine.
import { DOOR_TIME, owner, testApp, testKinds } from "./testApp.test-support";

// ---- random shelves and requests of the test app -----------------------------------------

const NOTES = ["a", "b", "c", "__proto__", "constructor"];
const FOLDERS = ["f1", "f2", "__proto__"];
const piece = fc.constantFrom("a", "b", "word ", "\n", "😀", "é", "\ud800", "line two\n");
const body = fc.oneof({ weight: 6, arbitrary: fc.array(piece, { maxLength: 12 }).map((p) => p.join("")) }, { weight: 1, arbitrary: fc.constant("long\n" + "x\n".repeat(8_500)) });
const key = fc.constantFrom("n", "s", "__proto__", "toString");
const value = fc.oneof(fc.integer({ min: -5, max: 5 }), piece, fc.constant(null), fc.record({ x: fc.nat(3) }), fc.constant(undefined));
const values = fc.dictionary(key, value, { maxKeys: 3 });

type Op =
  | { t: "create"; id: string; body: string; values: Record<string, unknown>; made?: number }
  | { t: "set"; id: string; values: Record<string, unknown> }
  | { t: "patch"; id: string; set: Record<string, unknown>; clear: string[] }
  | { t: "text"; id: string; how: "rev" | "sent" | "old" | "whole"; at: number; drop: number; put: string }
  | { t: "remove"; id: string }
  | { t: "folder"; id: string; parent?: string }
  | { t: "move"; id: string; folder: string }
  | { t: "read"; folder: string }
  | { t: "deny"; id: string }
  | { t: "group"; ops: Op[] };

const single: fc.Arbitrary<Op> = fc.oneof(
  fc.record({ t: fc.constant("create" as const), id: fc.constantFrom(...NOTES), body, values, made: fc.option(fc.nat(9), { nil: undefined }) }),
  fc.record({ t: fc.constant("set" as const), id: fc.constantFrom(...NOTES), values }),
  fc.record({ t: fc.constant("patch" as const), id: fc.constantFrom(...NOTES), set: fc.dictionary(key, value, { maxKeys: 2 }), clear: fc.array(key, { maxLength: 2 }) }),
  fc.record({ t: fc.constant("text" as const), id: fc.constantFrom(...NOTES), how: fc.constantFrom("rev" as const, "sent" as const, "old" as const, "whole" as const), at: fc.nat(30), drop: fc.nat(4), put: fc.array(piece, { maxLength: 3 }).map((p) => p.join("")) }),
  fc.record({ t: fc.constant("remove" as const), id: fc.constantFrom(...NOTES) }),
  fc.record({ t: fc.constant("folder" as const), id: fc.constantFrom(...FOLDERS), parent: fc.option(fc.constantFrom(...FOLDERS), { nil: undefined }) }),
  fc.record({ t: fc.constant("move" as const), id: fc.constantFrom(...NOTES), folder: fc.constantFrom(...FOLDERS) }),
  fc.record({ t: fc.constant("read" as const), folder: fc.constantFrom(...FOLDERS) }),
  fc.record({ t: fc.constant("deny" as const), id: fc.constantFrom(...NOTES) }),
);
const op: fc.Arbitrary<Op> = fc.oneof({ weight: 8, arbitrary: single }, { weight: 1, arbitrary: fc.array(single, { minLength: 2, maxLength: 3 }).map((ops) => ({ t: "group" as const, ops })) });
const setupOps = fc.array(fc.oneof(single.filter((o) => o.t === "create" || o.t === "folder"), single), { maxLength: 10 });
const requestOps = fc.array(op, { minLength: 1, maxLength: 8 });

let n = 0;
/** Mutations of the ops, their text bases read from the shelf as it stands before the request. */
function mutationsOf(ops: readonly Op[], shelf: MemorySource): Mutation[] {
  const out: Mutation[] = [];
  let groups = 0;
  const one = (o: Op): Mutation[] => {
    const id = `dev.${++n}`;
    switch (o.t) {
      case "create":
        return [{ id, name: "create", args: { id: o.id, texts: { body: o.body }, values: o.values }, ...(o.made === undefined ? {} : { made: o.made }) }];
      case "set":
        return [{ id, name: "set", args: { id: o.id, values: o.values }, base: { rev: Math.max(0, shelf.row("note", o.id)?.mrev ?? 0) } }];
      case "patch":
        return [{ id, name: "patch", args: { id: o.id, patch: { set: o.set, clear: o.clear } } }];
      case "text": {
        const words = shelf.text("note", o.id, "body") ?? "";
        const rev = shelf.row("note", o.id)?.texts.body?.rev ?? 0;
        const at = Math.min(o.at, words.length);
        const splice: [number, string, string] = [at, words.slice(at, at + o.drop), o.put];
        // The oldest words the log still reaches, for a save over an older base that merges.
        let oldest = rev;
        while (oldest > 1 && shelf.textAt("note", o.id, "body", oldest - 1) !== null) oldest--;
        const oldWords = shelf.textAt("note", o.id, "body", oldest) ?? words;
        const how = rev === 0 ? "sent" : o.how;
        const base =
          how === "sent" ? { text: words, hash: hashText(words) } : how === "old" ? { rev: oldest, hash: hashText(oldWords) } : { rev, hash: hashText(words) };
        const change = how === "whole" ? { base, whole: words + o.put } : how === "old" ? { base, whole: oldWords + o.put } : { base, edits: [splice] };
        return [{ id, name: "$text", args: { kind: "note", id: o.id, field: "body", change }, made: 7 }];
      }
      case "remove":
        return [{ id, name: "remove", args: { id: o.id } }];
      case "folder":
        return [{ id, name: "do", args: { steps: [{ op: "create", kind: "folder", id: o.id, values: o.parent === undefined ? {} : { parent: o.parent } }] } }];
      case "move":
        return [{ id, name: "move", args: { id: o.id, folder: o.folder } }];
      case "read":
        return [{ id, name: "do", args: { steps: [{ op: "find", key: o.folder }, { op: "folders" }, { op: "annotate", values: { __proto__: o.folder } }] } }];
      case "deny":
        return [{ id, name: "create", args: { id: o.id, deny: true } }];
      case "group": {
        const g = `g${++groups}`;
        const members = o.ops.flatMap(one);
        return members.map((m, index) => ({ ...m, atomic: { id: g, index, of: members.length } }));
      }
    }
  };
  for (const o of ops) out.push(...one(o));
  return out;
}

async function shelfOf(setup: readonly Op[]): Promise<{ source: MemorySource; seq: number }> {
  const source = new MemorySource(testKinds);
  const { entries } = await runMutations(testApp, source, { device: "dev", mutations: mutationsOf(setup, source) }, owner, 0, DOOR_TIME - 1000, undefined, false);
  for (const e of entries) applyEntry(source, e, testKinds);
  return { source, seq: entries.length };
}

function copyOf(source: PlainStore): PlainStore {
  const out = new PlainStore();
  for (const [k, r] of source.rows) out.rows.set(k, r);
  for (const [k, t] of source.texts) out.texts.set(k, t);
  return out;
}

/** The lean form the door answers: what the request sent left out. */
function leanOf(entries: readonly Entry[], mutations: readonly Mutation[]): Entry[] {
  return entries.map((entry, i) => {
    const m = mutations[i] as Mutation;
    const lean = { ...entry } as Partial<Entry>;
    delete lean.mutation;
    delete lean.stamps;
    if (m.name === "$text") {
      const change = m.args.change as { base: { hash: string }; edits?: unknown };
      lean.touched = entry.touched.map((t) => {
        const text = t.text?.body;
        if (text === undefined || t.id !== m.args.id) return t;
        const leanText = { ...text };
        if (text.hashBefore === change.base.hash) leanText.hashBefore = SENT;
        if (change.edits !== undefined && canonicalJson(text.edits) === canonicalJson(change.edits)) leanText.edits = SENT;
        return { ...t, text: { body: leanText } };
      });
    }
    return lean as Entry;
  });
}

function heldOf(store: PlainStore): Held {
  return {
    hash: (kind, id, field, rev) => {
      const t = store.row(kind, id)?.texts[field];
      return t?.rev === rev ? t.hash : undefined;
    },
    value: (kind, id, field, mrev) => {
      const row = store.row(kind, id);
      return row?.mrev === mrev ? row.values[field] : undefined;
    },
  };
}

/** A request error answers the whole request: nothing lands, so there is nothing to compare. */
function answered(error: unknown): undefined {
  if (error instanceof RequestError) return undefined;
  throw error;
}

const protoKeys = Object.getOwnPropertyNames(Object.prototype).sort().join(",");

describe("landing the door's entries", () => {
  it("gives byte-identical rows and words by every road, and landing again changes nothing", async () => {
    await fc.assert(
      fc.asyncProperty(setupOps, requestOps, async (setup, ops) => {
        const { source, seq } = await shelfOf(setup);
        const mutations = mutationsOf(ops, source);
        const request: RunRequest = { device: "dev", mutations, limits: DOOR_LIMITS };
        const answer = await runMutations(testApp, source, request, owner, seq, DOOR_TIME, undefined, false).catch(answered);
        if (answer === undefined) return;
        const { entries, overlay } = answer;
        const want = resultOf(source, overlay);
        const wantDump = want.dump();
        expect(hashesHold(want)).toBe(true);

        const oneByOne = copyOf(source);
        for (const e of entries) applyEntry(oneByOne, e, testKinds);
        expect(oneByOne.dump()).toBe(wantDump);
        // Again: each entry is skipped as landed, or (a row removed later) found Behind and nothing written.
        for (const e of entries) {
          try {
            applyEntry(oneByOne, e, testKinds);
          } catch (error) {
            expect(error).toBeInstanceOf(Behind);
          }
        }
        expect(oneByOne.dump()).toBe(wantDump);

        const batched = copyOf(source);
        const run = newRun();
        for (const e of entries) applyEntry(batched, e, testKinds, run.later, run.checks);
        settleRun(batched, run, testKinds, false);
        expect(batched.dump()).toBe(wantDump);

        const framed = copyOf(source);
        const compact = JSON.parse(JSON.stringify(entries.map((e, i) => encodeEntry(e, testKinds, { zeroHashes: i % 2 === 1, stampFlags: true }))));
        const frame = entriesOfFrame(compact, testKinds, heldOf(framed));
        expect(canonicalJson(frame.whole)).toBe(canonicalJson(entries.slice(0, frame.whole.length)));
        if (frame.complete) {
          for (const e of frame.whole) applyEntry(framed, e, testKinds);
          expect(framed.dump()).toBe(wantDump);
        }

        const lean = copyOf(source);
        for (const e of wholeAnswer(JSON.parse(JSON.stringify(leanOf(entries, mutations))), mutations)) applyEntry(lean, e, testKinds);
        expect(lean.dump()).toBe(wantDump);

        expect(Object.getOwnPropertyNames(Object.prototype).sort().join(",")).toBe(protoKeys);
        expect(({} as Record<string, unknown>).x).toBeUndefined();
      }),
      { numRuns: 150 },
    );
  }, 120_000);

  it("gives the same entries whatever ran before, and the same touches at the press and the door", async () => {
    await fc.assert(
      fc.asyncProperty(setupOps, requestOps, async (setup, ops) => {
        const { source, seq } = await shelfOf(setup);
        const mutations = mutationsOf(ops, source);
        const door = await runMutations(testApp, source, { device: "dev", mutations, limits: DOOR_LIMITS }, owner, seq, DOOR_TIME, undefined, false).catch(answered);
        if (door === undefined) return;
        // Another shelf in the same state, its maps filled in another order, after other derivations.
        await runMutations(testApp, new MemorySource(testKinds), { device: "x", mutations: mutationsOf(ops, source) }, owner, 0, 1, undefined, false).catch(() => undefined);
        const again = await runMutations(testApp, source.reordered(), { device: "dev", mutations, limits: DOOR_LIMITS }, owner, seq, DOOR_TIME, undefined, false);
        expect(canonicalJson(again.entries)).toBe(canonicalJson(door.entries));
        expect(resultOf(source, again.overlay).dump()).toBe(resultOf(source, door.overlay).dump());
        const press = await runMutations(testApp, source, { device: "dev", mutations }, owner, seq, DOOR_TIME, undefined, true);
        expect(canonicalJson(press.entries)).toBe(canonicalJson(door.entries));
      }),
      { numRuns: 100 },
    );
  }, 120_000);

  it("a Behind leaves the store exactly as it was", async () => {
    await fc.assert(
      fc.asyncProperty(setupOps, requestOps, fc.nat(20), async (setup, ops, skip) => {
        const { source, seq } = await shelfOf(setup);
        const answer = await runMutations(testApp, source, { device: "dev", mutations: mutationsOf(ops, source) }, owner, seq, DOOR_TIME, undefined, false).catch(answered);
        if (answer === undefined) return;
        const { entries } = answer;
        const store = copyOf(source);
        entries.forEach((e, i) => {
          if (i === skip % entries.length) return;
          const before = store.dump();
          try {
            applyEntry(store, e, testKinds);
          } catch (error) {
            expect(error).toBeInstanceOf(Behind);
            expect(store.dump()).toBe(before);
          }
        });
      }),
      { numRuns: 150 },
    );
  }, 120_000);
});

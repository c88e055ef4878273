import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import fc from "fast-check";
import { describe, expect, it } from "vitest";

import { canonicalJson } from "../../../../shared/src/canonicalJson";
import { commit, offlineDoor } from "../../../../shared/src/engine/commit";
import { MemoryDoor } from "../../../../shared/src/engine/memoryDoor.test-support";
import { textKey, type Entry, type Mutation } from "../../../../shared/src/engine/model";
import { DOOR_TIME, owner, testApp, testKinds } from "../../../../shared/src/engine/testApp.test-support";
import { hashText } from "../../../../shared/src/hash";
import { jsonBytes } from "../../../../shared/src/engine/jsonBytes";
import { contentBytes } from "../../../../shared/src/hash";
import { req } from "../idb/idb";
import { openShelfDb, type LogRecord, type RowRecord, type WordsRecord } from "./shelfDb";
import { addDigest, digestHex } from "./shelfReads";
import { bare, body, replay, windowOn } from "./offline.test-support";

const IDS = ["a", "b", "c"];
const WORDS = ["", "one", "one\ntwo", "two\nthree\nfour", "x".repeat(40)];

type Op =
  | { op: "create"; id: string; words: string; folder: string }
  | { op: "set"; id: string; v: number }
  | { op: "save"; id: string; words: string; back: number }
  | { op: "remove"; id: string }
  | { op: "group"; id: string; v: number }
  | { op: "refused"; id: string };

const opArb: fc.Arbitrary<Op> = fc.oneof(
  fc.record({ op: fc.constant("create" as const), id: fc.constantFrom(...IDS), words: fc.constantFrom(...WORDS), folder: fc.constantFrom("f", "g") }),
  fc.record({ op: fc.constant("set" as const), id: fc.constantFrom(...IDS), v: fc.integer({ min: 0, max: 9 }) }),
  fc.record({ op: fc.constant("save" as const), id: fc.constantFrom(...IDS), words: fc.constantFrom(...WORDS), back: fc.integer({ min: 0, max: 4 }) }),
  fc.record({ op: fc.constant("remove" as const), id: fc.constantFrom(...IDS) }),
  fc.record({ op: fc.constant("group" as const), id: fc.constantFrom(...IDS), v: fc.integer({ min: 0, max: 9 }) }),
  fc.record({ op: fc.constant("refused" as const), id: fc.constantFrom(...IDS) }),
);

let made = 0;
/** The mutations of one op; a save names a base `back` seqs in the past, read from the memory door. */
function mutationsOf(op: Op, door: MemoryDoor): Mutation[] {
  const m = (name: string, args: Record<string, unknown>, over: Partial<Mutation> = {}): Mutation => ({ id: `m.${++made}`, name, args, ...over });
  switch (op.op) {
    case "create":
      return [m("create", { id: op.id, values: { folder: op.folder }, texts: { body: op.words } })];
    case "set":
      return [m("set", { id: op.id, values: { v: op.v } })];
    case "save": {
      const seq = Math.max(0, door.seq - op.back);
      const past = door.source.textAt("note", op.id, "body", seq);
      const base = past === null ? { rev: door.seq, hash: hashText(door.source.text("note", op.id, "body") ?? "") } : { rev: seq, hash: hashText(past) };
      return [m("edit", { id: op.id, change: { base, whole: op.words } })];
    }
    case "remove":
      return [m("remove", { id: op.id })];
    case "group": {
      const atomic = `g${made}`;
      return [m("set", { id: op.id, values: { v: op.v } }, { atomic: { id: atomic, index: 0, of: 2 } }), m("set", { id: op.id, values: { w: op.v } }, { atomic: { id: atomic, index: 1, of: 2 } })];
    }
    case "refused":
      return [m("set", { id: op.id, values: { v: 0 }, deny: true })];
  }
}

async function checkRun(ops: Op[], wordsBudget?: number): Promise<void> {
  const factory = new IDBFactory();
  const window = windowOn(factory, "p", undefined, wordsBudget === undefined ? {} : { store: { wordsBudget } });
  const door = new MemoryDoor(testKinds);
  let n = 0;
  for (const op of ops) {
    const text = body("dev", ++n, mutationsOf(op, door));
    const want = await offlineDoor(() => commit(door, testApp, JSON.parse(text) as never, owner, hashText(text), () => DOOR_TIME, {}));
    const got = await window.commit(text);
    expect(canonicalJson(got)).toBe(canonicalJson(want));
    if (got.status !== 200) n--;
  }
  const store = await window.store();
  if (wordsBudget !== undefined) expect(store.heldWords).toBeLessThanOrEqual(wordsBudget);
  // Rows and words as the memory door holds them, and the same summary.
  const listing = await store.listing();
  const rows = listing.rows.map((w) => w.row);
  expect(canonicalJson(rows)).toBe(canonicalJson([...door.source.rows.values()].sort((x, y) => (x.id < y.id ? -1 : 1))));
  for (const w of listing.rows) for (const field of Object.keys(w.texts)) expect(w.texts[field]).toBe(door.source.text("note", w.row.id, field) ?? "");
  let sum = 0n;
  for (const row of door.source.rows.values()) sum = addDigest(sum, row);
  expect((await store.summary()).rows.digest).toBe(digestHex(sum));
  // The bytes the shelf holds, kept up commit by commit, equal a count of what its stores hold.
  const db = await openShelfDb(factory, "p", false);
  const tx = db.transaction(["rows", "words", "log", "turns"], "readonly");
  const [rowRecs, wordRecs, logRecs, turnRecs] = await Promise.all([
    req(tx.objectStore("rows").getAll() as IDBRequest<RowRecord[]>),
    req(tx.objectStore("words").getAll() as IDBRequest<WordsRecord[]>),
    req(tx.objectStore("log").getAll() as IDBRequest<LogRecord[]>),
    req(tx.objectStore("turns").getAll() as IDBRequest<unknown[]>),
  ]);
  db.close();
  const counted =
    rowRecs.reduce((n, r) => n + jsonBytes(r.row), 0) +
    wordRecs.reduce((n, w) => n + contentBytes(w.words), 0) +
    logRecs.reduce((n, l) => n + jsonBytes(l.entry), 0) +
    turnRecs.reduce((n: number, t) => n + jsonBytes(t), 0);
  expect(await store.room()).toEqual({ measure: "held", bytes: counted });
  // Newest first, and a visitor that answers false ends the walk.
  const seen: number[] = [];
  await store.newestFirst((entry) => seen.push(entry.seq) > 0);
  expect(seen).toEqual(door.log.map((e) => e.seq).reverse());
  const firstTwo: number[] = [];
  await store.newestFirst((entry) => firstTwo.push(entry.seq) < 2);
  expect(firstTwo).toEqual(seen.slice(0, 2));
  // Every row and text at every seq as a replay of the log gives it, or not known.
  const log: Entry[] = door.log;
  for (let seq = 0; seq <= door.seq; seq++) {
    const then = replay(log, seq);
    for (const id of IDS) {
      const key = "note\0" + id;
      const row = await store.rowAt("note", id, seq);
      const want = then.rows.get(key);
      if ("at" in row) expect(bare(row.at)).toEqual(want === undefined ? undefined : bare(want));
      else if ("absent" in row) expect(want).toBeUndefined();
      const text = await store.textAt("note", id, "body", seq);
      if ("at" in text) expect(text.at).toBe(then.texts.get(textKey("note", id, "body")) ?? "");
      else if ("absent" in text) expect(want?.texts.body).toBeUndefined();
    }
    const base = await store.baseRows(seq);
    expect(base.map((w) => bare(w.row))).toEqual([...then.rows.values()].sort((x, y) => (x.id < y.id ? -1 : 1)).map(bare));
    for (const w of base) expect(w.texts.body ?? "").toBe(then.texts.get(textKey("note", w.row.id, "body")) ?? "");
  }
  window.close();
}

describe("the local transport against the door over memory", () => {
  it("gives the same answers, rows, words and summary; walks back to a replay of the log", async () => {
    // A save whose base names a seq at which its note stood removed, before it was made again.
    const madeAgain: Op[] = [
      { op: "create", id: "b", words: "", folder: "f" },
      { op: "remove", id: "b" },
      { op: "create", id: "b", words: "", folder: "f" },
      { op: "refused", id: "a" },
      { op: "save", id: "b", words: "", back: 2 },
    ];
    await fc.assert(fc.asyncProperty(fc.array(opArb, { minLength: 1, maxLength: 14 }), (ops) => checkRun(ops)), { numRuns: 25, examples: [[madeAgain]] });
  });

  it("with a words budget lowered to a few bytes: merges over old bases stay right, and the image keeps within it", async () => {
    await fc.assert(fc.asyncProperty(fc.array(opArb, { minLength: 1, maxLength: 14 }), (ops) => checkRun(ops, 12)), { numRuns: 15 });
  });
});

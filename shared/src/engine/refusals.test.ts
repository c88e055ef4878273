import { describe, expect, it } from "vitest";
import { hashText } from "../hash";
import { heldBytes } from "./held";
import { ATOMIC_MAX_BYTES, RequestError, rowKey, valuesBytes, type Kinds, type Mutation } from "./model";
import { Shelf } from "./shelf.test-support";
import type { App } from "./run";
import { mutation, NOTE_TEXT_MAX, NOTE_VALUES_MAX, testApp, testKinds } from "./testApp.test-support";

const create = (id: string, body = "", values: Record<string, unknown> = {}, over: Partial<Mutation> = {}): Mutation =>
  mutation("create", { id, texts: { body }, values }, over);
const set = (id: string, values: Record<string, unknown>): Mutation => mutation("set", { id, values });
const steps = (...list: Record<string, unknown>[]): Mutation => mutation("do", { steps: list });
const edit = (id: string, change: unknown): Mutation => mutation("$text", { kind: "note", id, field: "body", change });
const nest = (levels: number): unknown => {
  let v: unknown = 1;
  for (let i = 0; i < levels; i++) v = [v];
  return v;
};
const group = (members: Mutation[], id = "g1"): Mutation[] => members.map((m, index) => ({ ...m, atomic: { id, index, of: members.length } }));

/** An app whose note kind derives a key it did not announce for some words. */
const lyingKinds: Kinds = {
  ...testKinds,
  note: { ...testKinds.note, derive: (t) => (t.body === "lie" ? { title: "", lines: 0, extra: 1 } : { title: "", lines: 0 }) },
};
const lyingApp: App = { ...testApp, kinds: lyingKinds };

interface Case {
  name: string;
  setup?: () => Mutation[];
  request: () => Mutation[];
  limits?: { entry: number; request: number };
  app?: App;
  /** Strips the source of a read it offers. */
  without?: "all" | "find";
  /** Entries' refusal words, undefined for landed. */
  refused?: (string | undefined)[];
  /** The request error's message, code detail members. */
  error?: { message: string; detail?: Record<string, unknown> };
}

const BIG = { entry: 1_000_000, request: 10_000_000 };

const cases: Case[] = [
  // Refusal words the engine gives.
  { name: "an id of 256 UTF-8 bytes is made", request: () => [create("é".repeat(128))], refused: [undefined] },
  { name: "bad_args: an id of 257 UTF-8 bytes", request: () => [create("é".repeat(128) + "a")], refused: ["bad_args"] },
  { name: "bad_args: an id that is not a string", request: () => [mutation("create", { id: 42 })], refused: ["bad_args"] },
  // Text keys join kind, id and field with NUL: an id holding a control character could share
  // another row's prefix ("x" and "x\0body"), so no id may hold one.
  ...[
    ["NUL", "x\0body"],
    ["a tab", "a\tb"],
    ["a line feed", "a\nb"],
    ["a carriage return", "a\rb"],
    ["U+001F", "a\u001f"],
    ["DEL", "a\u007f"],
  ].map(([what, id]): Case => ({ name: `bad_args: an id holding ${what}`, request: () => [create(id as string)], refused: ["bad_args"] })),
  { name: "bad_args: a value set on an id holding NUL", setup: () => [create("x")], request: () => [set("x\0body", { a: 1 })], refused: ["bad_args"] },
  { name: "bad_args: a text edit of an id holding NUL", setup: () => [create("x")], request: () => [edit("x\0body", { base: { text: "", hash: hashText("") }, whole: "y" })], refused: ["bad_args"] },
  { name: "an id holding U+0080 and U+2028 is made", request: () => [create("a\u0080\u2028b")], refused: [undefined] },
  { name: "no_row: a value of a row that does not exist", request: () => [set("ghost", { a: 1 })], refused: ["no_row"] },
  { name: "no_row: a map key of a row that does not exist", request: () => [steps({ op: "patch", id: "ghost", patch: { set: { k: 1 } } })], refused: ["no_row"] },
  { name: "no_row: a text of a row that does not exist", request: () => [edit("ghost", { base: { text: "", hash: hashText("") }, whole: "x" })], refused: ["no_row"] },
  { name: "a text at textMaxBytes lands", request: () => [create("t", "\n" + "x".repeat(NOTE_TEXT_MAX - 4) + "€")], refused: [undefined] },
  { name: "too_large: a text one byte past textMaxBytes", request: () => [create("t", "\n" + "x".repeat(NOTE_TEXT_MAX - 3) + "€")], refused: ["too_large"] },
  {
    name: "too_large: a saved text one byte past textMaxBytes",
    setup: () => [create("t", "")],
    request: () => [edit("t", { base: { text: "", hash: hashText("") }, whole: "\n".repeat(NOTE_TEXT_MAX + 1) })],
    refused: ["too_large"],
  },
  { name: "too_large: an entry past the door's entry limit", request: () => [create("t", "\n" + "x".repeat(3000))], limits: { entry: 2000, request: 1e7 }, refused: ["too_large"] },
  { name: "an entry within the door's entry limit", request: () => [create("t", "\n" + "x".repeat(1000))], limits: { entry: 2000, request: 1e7 }, refused: [undefined] },
  { name: "atomic: the other members of a refused member's group", request: () => group([create("a"), set("ghost", { a: 1 }), create("b")]), refused: ["atomic", "no_row", "atomic"] },
  { name: "the app's check word refuses", request: () => [mutation("create", { id: "a", deny: true })], refused: ["denied"] },
  { name: "a mutator's own word refuses", request: () => [steps({ op: "refuse", reason: "mine_to_say" })], refused: ["mine_to_say"] },
  // Request errors.
  { name: "arguments nested 64 deep run", request: () => [mutation("do", { steps: [], deep: nest(63) })], refused: [undefined] },
  { name: "400 shape: arguments nested 65 deep", request: () => [mutation("do", { steps: [], deep: nest(64) }, { id: "dev.deep" })], error: { message: "400 shape", detail: { mutation: "dev.deep" } } },
  { name: "400 mutation: no mutator of that name", request: () => [mutation("nothing", {}, { id: "dev.x" })], error: { message: "400 mutation", detail: { name: "nothing", mutation: "dev.x" } } },
  { name: "400 mutation: an inherited member's name", request: () => [mutation("constructor", {})], error: { message: "400 mutation", detail: { name: "constructor" } } },
  { name: "400 mutation: __proto__ as a name", request: () => [mutation("__proto__", {})], error: { message: "400 mutation" } },
  { name: "400 kind: a kind the app does not have", request: () => [steps({ op: "create", kind: "toString", id: "a" })], error: { message: "400 kind", detail: { kind: "toString" } } },
  { name: "400 index: an index the kind does not have", request: () => [steps({ op: "find", index: "valueOf", key: "x" })], error: { message: "400 index", detail: { kind: "note", index: "valueOf" } } },
  { name: "400 not_small: all of a kind that is not small", request: () => [steps({ op: "folders", kind: "note" })], error: { message: "400 not_small", detail: { kind: "note" } } },
  { name: "400 reserved_field: $floor made", request: () => [create("a", "", { $floor: 1 })], error: { message: "400 reserved_field" } },
  { name: "400 reserved_field: $floor set", setup: () => [create("a")], request: () => [set("a", { $floor: 1 })], error: { message: "400 reserved_field" } },
  { name: "400 text_field: set of a text field", setup: () => [create("a")], request: () => [set("a", { body: "x" })], error: { message: "400 text_field", detail: { field: "body" } } },
  {
    name: "400 text_field: editText of a field that is not one",
    setup: () => [create("a")],
    request: () => [mutation("$text", { kind: "note", id: "a", field: "title", change: { base: { text: "", hash: hashText("") }, whole: "x" } })],
    error: { message: "400 text_field" },
  },
  { name: "400 derived_field: set of a derived field", setup: () => [create("a")], request: () => [set("a", { title: "x" })], error: { message: "400 derived_field" } },
  { name: "400 map_field: patch of a field that is not a map", setup: () => [create("a")], request: () => [steps({ op: "patch", id: "a", field: "folder", patch: {} })], error: { message: "400 map_field" } },
  { name: "400 base: a base of no known form", setup: () => [create("a")], request: () => [mutation("set", { id: "a", values: {} }, { base: { when: 1 } })], error: { message: "400 base" } },
  { name: "400 base: a negative rev", setup: () => [create("a")], request: () => [mutation("set", { id: "a", values: {} }, { base: { rev: -1 } })], error: { message: "400 base" } },
  { name: "400 base: a row base without values", request: () => [mutation("set", { id: "a", values: {} }, { base: { row: { mrev: 1, texts: {} } } })], error: { message: "400 base" } },
  { name: "400 base: a prev base the app cannot place", request: () => [mutation("do", { steps: [] }, { base: { prev: true, from: 0 } })], error: { message: "400 base" } },
  { name: "400 prev: a text change over a previous change the request did not make", setup: () => [create("a")], request: () => [edit("a", { base: { prev: true, hash: "h" }, whole: "x" })], error: { message: "400 prev" } },
  { name: "400 base_hash: sent words without their hash", setup: () => [create("a")], request: () => [edit("a", { base: { text: "", hash: hashText("other") }, whole: "x" })], error: { message: "400 base_hash" } },
  { name: "400 base_hash: sent words that are not a text", setup: () => [create("a")], request: () => [edit("a", { base: { text: 7, hash: "h" }, whole: "x" })], error: { message: "400 base_hash" } },
  { name: "400 edits: splices that do not apply", setup: () => [create("a", "abc")], request: () => [edit("a", { base: { rev: 1, hash: hashText("abc") }, edits: [[1, "x", "y"]] })], error: { message: "400 edits" } },
  { name: "400 edits: splices that are not triples", setup: () => [create("a", "abc")], request: () => [edit("a", { base: { rev: 1, hash: hashText("abc") }, edits: [[1, "b"]] })], error: { message: "400 edits" } },
  { name: "400 edits: whole words that are not a text", setup: () => [create("a", "abc")], request: () => [edit("a", { base: { rev: 1, hash: hashText("abc") }, whole: 3 })], error: { message: "400 edits" } },
  { name: "409 needs_base: a base rev newer than the text's", setup: () => [create("a", "abc")], request: () => [edit("a", { base: { rev: 5, hash: hashText("abc") }, whole: "x" })], error: { message: "409 needs_base", detail: { kind: "note", id: "a", field: "body" } } },
  { name: "409 needs_base: a base rev whose words have another hash", setup: () => [create("a", "abc")], request: () => [edit("a", { base: { rev: 1, hash: hashText("abd") }, whole: "x" })], error: { message: "409 needs_base" } },
  {
    name: "409 needs_base: a prev base whose from is not the request's earlier change",
    setup: () => [create("a")],
    request: () => [set("a", { n: 1 }), mutation("set", { id: "a", values: { n: 2 } }, { base: { prev: true, from: 7 } })],
    error: { message: "409 needs_base", detail: { rowKind: "note", id: "a" } },
  },
  { name: "413 too_large: entries past the request limit", request: () => [create("a", "\n" + "x".repeat(4000)), create("b", "y")], limits: { entry: 1e6, request: 3000 }, error: { message: "413 too_large", detail: { entries: true, limit: 3000 } } },
  { name: "the first unit is exempt from the request limit", request: () => [create("a", "\n" + "x".repeat(4000))], limits: { entry: 1e6, request: 3000 }, refused: [undefined] },
  { name: "500 no_all: the source cannot list", without: "all", request: () => [steps({ op: "folders" })], error: { message: "500 no_all" } },
  { name: "500 no_find: the source has no index read", without: "find", request: () => [steps({ op: "find", key: "f" })], error: { message: "500 no_find" } },
  { name: "500 derive_keys: a derived field not among the derived keys", app: lyingApp, request: () => [create("a", "lie")], error: { message: "500 derive_keys" } },
  { name: "500 remade: a row made again after its removal", setup: () => [create("a")], request: () => [steps({ op: "remove", id: "a" }, { op: "create", id: "a" })], error: { message: "500 remade" } },
];

describe("refusals and request errors through runMutations", () => {
  it.each(cases)("$name", async (c) => {
    const shelf = new Shelf(c.app ?? testApp);
    if (c.setup) await shelf.door(c.setup());
    if (c.without !== undefined) (shelf.source as unknown as Record<string, unknown>)[c.without] = undefined;
    const run = shelf.door(c.request(), { limits: c.limits ?? BIG });
    if (c.error !== undefined) {
      const error = await run.then(
        () => undefined,
        (e: unknown) => e,
      );
      expect(error).toBeInstanceOf(RequestError);
      const e = error as RequestError;
      expect(e.message).toBe(c.error.message);
      expect(`${e.status} ${e.code}`).toBe(c.error.message);
      expect(e.detail).toMatchObject(c.error.detail ?? {});
      // A run names the mutation in every error but the request's own size.
      if (e.status !== 413) expect(e.detail.mutation).toEqual(expect.any(String));
      return;
    }
    const { entries } = await run;
    expect(entries.map((e) => e.refused)).toEqual(c.refused);
    for (const e of entries) if (e.refused !== undefined) expect(e.touched).toEqual([]);
  });
});

describe("caps at their boundaries", () => {
  /** A note whose values weigh exactly `bytes`, found by growing a pad. */
  async function noteWeighing(shelf: Shelf, id: string, bytes: number): Promise<number> {
    await shelf.door([create(id, "", { pad: "" })]);
    const at = valuesBytes(shelf.source.row("note", id) as never);
    return bytes - at;
  }

  it.each([
    { name: "values at their cap land", over: 0, want: undefined },
    { name: "values one byte past their cap are refused", over: 1, want: "too_large" },
  ])("$name", async ({ over, want }) => {
    const shelf = new Shelf();
    const grow = await noteWeighing(shelf, "n", NOTE_VALUES_MAX + over);
    const { entries } = await shelf.door([set("n", { pad: "p".repeat(grow) })]);
    expect(entries[0]?.refused).toBe(want);
    if (want === undefined) expect(valuesBytes(shelf.source.row("note", "n") as never)).toBe(NOTE_VALUES_MAX);
  });

  it("a row already past its cap may shrink or stay, not grow", async () => {
    const shelf = new Shelf();
    await shelf.door([create("n", "", { pad: "" })]);
    const row = shelf.source.row("note", "n");
    if (row === undefined) throw new Error("no row");
    // An older row, stored before the cap: twice the cap.
    shelf.source.putRow({ ...row, values: { ...row.values, pad: "p".repeat(NOTE_VALUES_MAX * 2), other: "o" }, frev: { ...row.frev, other: 1 } });
    const { entries } = await shelf.door([set("n", { other: "p" }), set("n", { other: undefined }), set("n", { other: "oo" })], { land: false });
    expect(entries.map((e) => e.refused)).toEqual([undefined, undefined, "too_large"]);
  });

  it.each([
    { name: "an atomic group holding 300,000 bytes lands", extra: 0, want: undefined },
    { name: "an atomic group holding 300,001 bytes is refused whole", extra: 1, want: "too_large" },
  ])("$name", async ({ extra, want }) => {
    // Each member makes ten notes of 256-byte ids: held as a stub of 256 + the JSON of its rows.
    const body = "b".repeat(400);
    const member = (m: number): Mutation => steps(...Array.from({ length: 10 }, (_, j) => ({ op: "create", id: `${m}-${j}-`.padEnd(256, "i"), texts: { body } })));
    const stubOf = (ids: string[]): number => 256 + JSON.stringify(ids.map((id) => ["note", id])).length;
    const memberHeld = stubOf(Array.from({ length: 10 }, () => "x".repeat(256)));
    const full = Math.floor(ATOMIC_MAX_BYTES / memberHeld);
    const rest = ATOMIC_MAX_BYTES - full * memberHeld + extra;
    const lastId = "last-".padEnd(rest - stubOf([""]), "l");
    const members = [...Array.from({ length: full }, (_, m) => member(m)), steps({ op: "create", id: lastId, texts: { body } })];
    const shelf = new Shelf();
    const { entries } = await shelf.door(group(members), { land: false });
    expect(entries.map((e) => e.refused)).toEqual(members.map(() => want));
    if (want === undefined) expect(entries.reduce((sum, e) => sum + heldBytes(e), 0)).toBe(ATOMIC_MAX_BYTES);
  });

  it("a refused group leaves nothing of its members and refuses what follows of the rows they made", async () => {
    const shelf = new Shelf();
    const answer = await shelf.door([...group([create("a"), create("b"), set("ghost", { x: 1 })]), set("a", { x: 1 }), create("c")]);
    expect(answer.entries.map((e) => e.refused)).toEqual(["atomic", "atomic", "no_row", "atomic", undefined]);
    expect(answer.overlay.rows.has(rowKey("note", "a"))).toBe(false);
    expect(shelf.source.row("note", "c")).toBeDefined();
  });
});

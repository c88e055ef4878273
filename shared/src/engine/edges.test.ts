import { describe, expect, it } from "vitest";
import { hashText } from "../hash";
import { applyEntry, Behind, newRun, NoRemoval, settleRun } from "./apply";
import { encodeEntry } from "./compactEntry.test-support";
import { entriesOfFrame, type Held } from "./frameEntry";
import { heldBytes } from "./held";
import { wholeAnswer } from "./leanAnswer";
import { PlainStore } from "./memorySource.test-support";
import { rowKey, SENT, textKey, type Entry, type Mutation } from "./model";
import { Shelf } from "./shelf.test-support";
import { mutation, NOTE_TEXT_MAX, testKinds } from "./testApp.test-support";

const create = (id: string, body = "", values: Record<string, unknown> = {}): Mutation => mutation("create", { id, texts: { body }, values });
const steps = (...list: Record<string, unknown>[]): Mutation => mutation("do", { steps: list });
const edit = (id: string, change: unknown, over: Partial<Mutation> = {}): Mutation => mutation("$text", { kind: "note", id, field: "body", change }, over);
const named = (rev: number, words: string): { rev: number; hash: string } => ({ rev, hash: hashText(words) });

async function shelfWith(...setup: Mutation[][]): Promise<Shelf> {
  const shelf = new Shelf();
  for (const request of setup) await shelf.door(request);
  return shelf;
}

describe("transactions", () => {
  it("a text saved twice in one mutation gives one change from the words before the first save", async () => {
    const shelf = await shelfWith([create("n", "one\n")]);
    const { entries } = await shelf.door([
      steps({ op: "edit", id: "n", change: { base: named(1, "one\n"), edits: [[3, "", " two"]] } }, { op: "edit", id: "n", change: { base: { prev: true, hash: hashText("one two\n") }, whole: "one two three\n" } }),
    ]);
    const text = entries[0]?.touched[0]?.text?.body;
    expect(text).toEqual({ revBefore: 1, hashBefore: hashText("one\n"), hash: hashText("one two three\n"), edits: [[3, "", " two three"]] });
    expect(shelf.source.text("note", "n", "body")).toBe("one two three\n");
  });

  it.each([
    {
      name: "a save over an older base merges with what landed since",
      mine: "a\nb\nc mine\n",
      theirs: "a theirs\nb\nc\n",
      want: { words: "a theirs\nb\nc mine\n", kept: false },
    },
    {
      name: "both sides changing the same line keep mine and report kept",
      mine: "a mine\nb\nc\n",
      theirs: "a theirs\nb\nc\n",
      want: { words: "a mine\nb\nc\n", kept: true },
    },
    {
      name: "a merge past the text cap keeps mine and reports kept",
      mine: "a\nb\nc mine\n",
      theirs: "a\n" + "t".repeat(NOTE_TEXT_MAX - 10) + "\nb\nc\n",
      want: { words: "a\nb\nc mine\n", kept: true },
    },
  ])("$name", async ({ mine, theirs, want }) => {
    const base = "a\nb\nc\n";
    const shelf = await shelfWith([create("n", base)], [edit("n", { base: named(1, base), whole: theirs })]);
    const { entries } = await shelf.door([edit("n", { base: named(1, base), whole: mine })]);
    expect(entries[0]?.merged).toEqual([{ kind: "note", id: "n", field: "body", base: 1, against: 2, kept: want.kept }]);
    expect(shelf.source.text("note", "n", "body")).toBe(want.words);
  });

  it("a splice sent with a lone surrogate applies over stored words holding U+FFFD", async () => {
    const shelf = await shelfWith([create("n", "a\ud800b")]);
    expect(shelf.source.text("note", "n", "body")).toBe("a\ufffdb");
    const { entries } = await shelf.door([edit("n", { base: named(1, "a\ufffdb"), edits: [[1, "\ud800", "X"]] })]);
    expect(entries[0]?.refused).toBeUndefined();
    expect(shelf.source.text("note", "n", "body")).toBe("aXb");
  });

  it.each([
    { name: "a field another commit changed after the base is fought", field: "a", want: { a: "theirs" } },
    { name: "a field not changed since the base is not", field: "b", want: undefined },
  ])("$name", async ({ field, want }) => {
    const shelf = await shelfWith([create("n", "", { a: "base", b: "base" })], [mutation("set", { id: "n", values: { a: "theirs" } })]);
    const { entries } = await shelf.door([mutation("set", { id: "n", values: { [field]: "mine" } }, { base: { rev: 1 } })]);
    expect(entries[0]?.touched[0]?.fought).toEqual(want);
  });

  // A field unset since the base was fought with nothing there: the previous value is null,
  // never a member every object inherits under that name.
  it.each(["constructor", "toString", "__proto__", "plain"])("a field %s unset since the base is fought as null", async (field) => {
    const shelf = await shelfWith([create("n", "", { [field]: "base" })], [mutation("set", { id: "n", values: { [field]: undefined } })]);
    const { entries } = await shelf.door([mutation("set", { id: "n", values: { [field]: "mine" } }, { base: { rev: 1 } })]);
    const fought = entries[0]?.touched[0]?.fought;
    expect(fought !== undefined && Object.getOwnPropertyDescriptor(fought, field)?.value).toBeNull();
    expect(JSON.parse(JSON.stringify(fought))).toEqual(JSON.parse(`{"${field}":null}`));
  });

  it.each([
    { name: "a row made and removed by one mutation leaves no touch", request: [steps({ op: "create", id: "x" }, { op: "remove", id: "x" })], touched: [] },
    { name: "create of an existing row answers false and leaves no touch", request: [steps({ op: "create", id: "n" })], touched: [] },
    { name: "remove of a missing row leaves no touch", request: [steps({ op: "remove", id: "ghost" })], touched: [] },
  ])("$name", async ({ request, touched }) => {
    const shelf = await shelfWith([create("n")]);
    const { entries } = await shelf.door(request);
    expect(entries[0]?.touched).toEqual(touched);
    expect(entries[0]?.refused).toBeUndefined();
  });

  it("records what a change replaced: fields, map keys, a whole map and a removed row", async () => {
    const shelf = await shelfWith([create("n", "words", { a: 1, props: { k: 1 } })]);
    const { entries } = await shelf.door([
      steps({ op: "set", id: "n", values: { a: 2, b: 3 } }, { op: "patch", id: "n", patch: { set: { k: 2, j: 1 } } }),
      steps({ op: "remove", id: "n" }),
    ]);
    const [patched, removed] = entries.map((e) => e.touched[0]);
    expect(patched?.before).toEqual({ set: { a: 1 }, clear: ["b"] });
    expect(patched?.mapsBefore).toEqual({ props: { set: { k: 1 }, clear: ["j"] } });
    expect(removed).toMatchObject({ removed: true, mrevBefore: 2, before: { set: { a: 2, b: 3, props: { k: 2, j: 1 }, editedAt: expect.any(Number), editedBy: "u1" } } });
    expect(removed?.text?.body).toEqual({ revBefore: 1, hashBefore: hashText("words"), hash: hashText(""), edits: [[0, "words", ""]] });
  });
});

describe("runs", () => {
  it("a refused mutation refuses what follows of the rows it set out to make, and the rest lands", async () => {
    const shelf = new Shelf();
    const { entries } = await shelf.door([create("a"), mutation("create", { id: "f", kind: "folder", deny: true }), steps({ op: "move", id: "a", folder: "f" }), create("b")]);
    expect(entries.map((e) => e.refused)).toEqual([undefined, "denied", "denied", undefined]);
  });

  it.each([
    { name: "a prev base whose from matches the request's earlier change resolves to the row's new revision", from: 1, want: undefined },
    { name: "one whose from does not is 409 needs_base", from: 0, want: "409 needs_base" },
  ])("$name", async ({ from, want }) => {
    const shelf = await shelfWith([create("n")]);
    const run = shelf.door([mutation("set", { id: "n", values: { a: 1 } }), mutation("set", { id: "n", values: { a: 2 } }, { base: { prev: true, from } })]);
    if (want === undefined) expect((await run).entries[1]?.refused).toBeUndefined();
    else await expect(run).rejects.toThrow(want);
  });

  it("re-aims a guard that names the revision the request's own earlier change moved", async () => {
    const shelf = await shelfWith([create("n")]);
    const { entries } = await shelf.door([mutation("set", { id: "n", values: { a: 1 } }), mutation("guarded", { guard: { id: "n", rev: 1 }, values: { b: 1 } })]);
    expect(entries.map((e) => e.refused)).toEqual([undefined, undefined]);
  });

  it("a text change over the previous change lands where the earlier part of the request left it", async () => {
    const shelf = await shelfWith([create("n", "one")], [edit("n", { base: named(1, "one"), whole: "two" })]);
    const landedTexts = new Map([[textKey("note", "n", "body"), 2]]);
    const { entries } = await shelf.door([edit("n", { base: { prev: true, hash: hashText("two") }, whole: "three" })], { request: { landedTexts } });
    expect(entries[0]?.refused).toBeUndefined();
    expect(shelf.source.text("note", "n", "body")).toBe("three");
  });
});

describe("entry application", () => {
  async function twoEntries(): Promise<{ shelf: Shelf; entries: Entry[] }> {
    const shelf = new Shelf();
    await shelf.door([create("n", "a")]);
    const { entries } = await shelf.door([edit("n", { base: named(1, "a"), whole: "ab" }), edit("n", { base: { prev: true, hash: hashText("ab") }, whole: "abc" })], { land: false });
    return { shelf, entries };
  }

  it("an entry already applied changes nothing when applied again", async () => {
    const { shelf, entries } = await twoEntries();
    shelf.land(entries);
    const before = shelf.source.dump();
    for (const e of [...shelf.log].reverse()) applyEntry(shelf.source, e, testKinds);
    expect(shelf.source.dump()).toBe(before);
  });

  it("a text change over another rev throws Behind naming the field, and writes nothing", async () => {
    const { shelf, entries } = await twoEntries();
    const store = shelf.source.plainCopy();
    const before = store.dump();
    expect(() => applyEntry(store, entries[1] as Entry, testKinds)).toThrow(new Behind("note", "n", "body"));
    expect(() => applyEntry(store, entries[1] as Entry, testKinds)).toThrow("behind: note n body");
    expect(store.dump()).toBe(before);
  });

  it("a row the store lacks is Behind without a field; a removal on a store that cannot remove is NoRemoval", async () => {
    const shelf = await shelfWith([create("n", "a")]);
    const { entries } = await shelf.door([steps({ op: "set", id: "n", values: { a: 1 } }), steps({ op: "remove", id: "n" })], { land: false });
    expect(() => applyEntry(new PlainStore(), entries[0] as Entry, testKinds)).toThrow("behind: note n");
    const store = new PlainStore(false);
    for (const [k, r] of shelf.source.rows) store.rows.set(k, r);
    expect(() => applyEntry(store, entries[1] as Entry, testKinds)).toThrow(new NoRemoval());
    expect(() => applyEntry(store, entries[1] as Entry, testKinds)).toThrow("engine: this store cannot remove a row");
  });

  it("in a run, a text changed twice is checked against the last hash once; missing words are skipped unless strict", async () => {
    const { shelf, entries } = await twoEntries();
    const run = newRun();
    for (const e of entries) applyEntry(shelf.source, e, testKinds, run.later, run.checks);
    expect([...run.checks.values()]).toEqual([{ kind: "note", id: "n", field: "body", hash: hashText("abc") }]);
    settleRun(shelf.source, run, testKinds, true);
    expect(shelf.source.row("note", "n")?.values.title).toBe("abc");

    const gone = newRun();
    gone.checks.set(textKey("note", "n", "body"), { kind: "note", id: "n", field: "body", hash: hashText("abc") });
    shelf.source.texts.delete(textKey("note", "n", "body"));
    expect(() => settleRun(shelf.source, { later: new Map(), checks: new Map(gone.checks) }, testKinds, false)).not.toThrow();
    expect(() => settleRun(shelf.source, gone, testKinds, true)).toThrow("behind: note n body");
  });

  it("a lean answer's '=' marks become the request's base hash and splices; stamps null is removed", async () => {
    const shelf = await shelfWith([create("n", "a")]);
    const sent = edit("n", { base: named(1, "a"), edits: [[1, "", "b"]] }, { made: 5 });
    const { entries } = await shelf.door([sent], { land: false });
    const whole = entries[0] as Entry;
    const leanTouch = { ...whole.touched[0], text: { body: { ...whole.touched[0]?.text?.body, hashBefore: SENT, edits: SENT } } };
    const lean = [{ ...whole, mutation: undefined, stamps: undefined, touched: [leanTouch] }, { ...whole, stamps: null }] as unknown as Entry[];
    const [rebuilt, nulled] = wholeAnswer(lean, [sent, sent]);
    expect(rebuilt).toEqual(whole);
    expect(nulled && "stamps" in nulled).toBe(false);
  });
});

describe("frames", () => {
  const noHeld: Held = { hash: () => undefined, value: () => undefined };

  it.each([
    { name: "a second entry needing a hash only the first gives is complete", drop: 0, held: noHeld, want: { count: 2, complete: true } },
    { name: "a first entry needing a hash the device lacks answers nothing", drop: 1, held: noHeld, want: { count: 0, complete: false } },
    {
      name: "a first entry whose hash the device holds is complete",
      drop: 1,
      held: { hash: () => hashText("ab"), value: (_k: string, _i: string, key: string) => (key === "editedBy" ? "u1" : 1_800_000_000_000) },
      want: { count: 1, complete: true },
    },
  ])("$name", async ({ drop, held, want }) => {
    const shelf = await shelfWith([create("n", "a")]);
    const { entries } = await shelf.door([edit("n", { base: named(1, "a"), whole: "ab" }), edit("n", { base: { prev: true, hash: hashText("ab") }, whole: "abc" })], { land: false });
    // The frame's first entry is written out whole; the later ones lean on it.
    const compact = entries.slice(drop).map((e, i) => encodeEntry(e, testKinds, i === 0 && drop === 0 ? {} : { zeroHashes: true, stampFlags: true }));
    const got = entriesOfFrame(compact.reverse(), testKinds, held);
    expect({ count: got.whole.length, complete: got.complete }).toEqual(want);
    expect(got.whole).toEqual(entries.slice(drop, drop + want.count));
  });

  // An entry that cannot be placed by its seq leaves the frame unplaceable: the device reads
  // the log instead of landing the rest in an order a NaN comparison left behind.
  it.each([
    { name: "a seq given as text", bad: { s: "2" } },
    { name: "a null seq", bad: { s: null } },
    { name: "no seq", bad: { s: undefined } },
    { name: "a fractional seq", bad: { s: 1.5 } },
    { name: "an entry that is null", bad: null },
    { name: "an entry that is a number", bad: 7 },
  ])("a frame holding $name answers nothing and is not complete", async ({ bad }) => {
    const shelf = await shelfWith([create("n", "a")]);
    const { entries } = await shelf.door([create("x"), create("y"), create("z")], { land: false });
    const compact: unknown[] = entries.map((e) => encodeEntry(e, testKinds, {}));
    const last = compact.pop() as Record<string, unknown>;
    const frame = [last, typeof bad === "object" && bad !== null ? { ...last, ...bad } : bad, ...compact];
    expect(entriesOfFrame(frame as never, testKinds, noHeld)).toEqual({ whole: [], complete: false });
  });

  it("copies unknown letters of entries and touches, '__proto__' included, as own data", () => {
    const frame = JSON.parse(
      '[{"s":1,"a":2,"d":"dev","u":"u","m":[3,"x"],"t":[{"k":"note","i":"n","r":null,"c":1,"v":{"__proto__":{"p":1}},"__proto__":{"evil":1},"unset":["q"]}],"__proto__":{"evil":2},"zz":1}]',
    ) as never;
    const { whole } = entriesOfFrame(frame, testKinds, { hash: () => undefined, value: () => undefined });
    const entry = whole[0] as Entry & Record<string, unknown>;
    expect(Object.keys(entry)).toContain("__proto__");
    expect(Object.getPrototypeOf(entry)).toBe(Object.prototype);
    expect(entry.mutation.id).toBe("dev.3");
    expect(Object.keys(entry.touched[0]?.set ?? {})).toEqual(["__proto__"]);
    expect(Object.getPrototypeOf(entry.touched[0])).toBe(Object.prototype);
    expect(({} as Record<string, unknown>).evil).toBeUndefined();
  });
});

describe("held weights", () => {
  const entryOf = (rows: number, idBytes: number, pad: number): Entry => ({
    seq: 1,
    at: 0,
    device: "d",
    uid: "u",
    mutation: { id: "d.1", name: "x" },
    touched: Array.from({ length: rows }, (_, i) => ({ kind: "note", id: String(i).padEnd(idBytes, "i"), mrevBefore: 0, set: { pad: "p".repeat(pad) } })),
  });
  const named = (e: Entry): number => JSON.stringify(e.touched.map((t) => [t.kind, t.id])).length;

  it.each([
    { name: "an entry smaller than its stub weighs its JSON", entry: entryOf(1, 4, 0), want: (e: Entry) => JSON.stringify(e).length },
    { name: "a larger entry weighs 256 + its named rows", entry: entryOf(2, 10, 5_000), want: (e: Entry) => 256 + named(e) },
    { name: "64 named rows still weigh their names", entry: entryOf(64, 30, 10), want: (e: Entry) => 256 + named(e) },
    { name: "65 rows weigh 272", entry: entryOf(65, 2, 10), want: () => 272 },
    { name: "names past 3,000 bytes weigh 272", entry: entryOf(20, 150, 10), want: () => 272 },
    { name: "a whole form past 64 KiB weighs its stub", entry: entryOf(1, 2, 70_000), want: (e: Entry) => 256 + named(e) },
  ])("$name", ({ entry, want }) => {
    expect(heldBytes(entry)).toBe(want(entry));
    expect(heldBytes(entry)).toBeLessThanOrEqual(3_256);
  });
});

describe("ids and keys", () => {
  it("the row key and text key join with NUL", () => {
    expect(rowKey("note", "a")).toBe("note\0a");
    expect(textKey("note", "a", "body")).toBe("note\0a\0body");
  });
});

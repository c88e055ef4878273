import { describe, expect, it } from "vitest";
import { hashText } from "../hash";
import { applyEntry } from "./apply";
import { Live, type Acked, type Ran, type Step } from "./live";
import { MemorySource } from "./memorySource.test-support";
import { rowKey, textKey, type Mutation, type Row } from "./model";
import { runMutations } from "./run";
import { DOOR_TIME, owner, testApp, testKinds } from "./testApp.test-support";
import { ON_DISK, quietly, readWordsWith, WordsNotRead } from "./words";

let n = 0;
const step = (name: string, args: Record<string, unknown>, over: Partial<Mutation> = {}): Step => {
  n++;
  return { mutation: { id: `dev.${n}`, name, args, ...over }, at: DOOR_TIME, k: n };
};

/** An acked shelf made by the door, with the device's maps of it. */
async function ackedOf(mutations: Mutation[]): Promise<{ acked: Acked; door: MemorySource }> {
  const door = new MemorySource(testKinds);
  const { entries } = await runMutations(testApp, door, { device: "other", mutations }, owner, 0, DOOR_TIME - 10, undefined, false);
  for (const e of entries) applyEntry(door, e, testKinds);
  return { acked: { rows: new Map(door.rows), texts: new Map(door.texts) }, door };
}

const create = (id: string, values: Record<string, unknown> = {}, body = ""): Mutation => ({ id: `o.${id}`, name: "create", args: { id, values, texts: { body } } });

/** Lands a change on the acked maps as the device does, answering what it replaced. */
function ackRow(acked: Acked, row: Row): Map<string, Row | undefined> {
  const key = rowKey(row.kind, row.id);
  const was = acked.rows.get(key);
  acked.rows.set(key, row);
  return new Map([[key, was]]);
}

describe("live view edge cases", () => {
  it("a view with no pending change answers exactly the acked rows", async () => {
    const { acked } = await ackedOf([create("a", { folder: "f" }, "words")]);
    const live = Live.empty(testApp, acked);
    expect(live.row("note", "a")).toBe(acked.rows.get(rowKey("note", "a")));
    expect(live.text("note", "a", "body")).toBe("words");
    expect(live.find("note", "folder", "f").map((r) => r.id)).toEqual(["a"]);
    expect(live.rows("folder")).toEqual([]);
  });

  it("two changes of one row show the second's; once the first is acked only the second runs again", async () => {
    const { acked, door } = await ackedOf([create("a")]);
    const first = step("set", { id: "a", values: { n: 1 } });
    const second = step("set", { id: "a", values: { m: 2 } });
    const live = await Live.replay(testApp, acked, [first, second], "dev", owner);
    expect(live.row("note", "a")?.values).toMatchObject({ n: 1, m: 2 });
    const { entries } = await runMutations(testApp, door, { device: "dev", mutations: [first.mutation] }, owner, 1, DOOR_TIME, undefined, false);
    for (const e of entries) applyEntry(door, e, testKinds);
    const rows = ackRow(acked, door.row("note", "a") as Row);
    const reran: number[] = [];
    await live.rework([second], { rows }, "dev", owner, { onRan: (s) => reran.push(s.k) });
    expect(reran).toEqual([second.k]);
    expect(live.row("note", "a")?.values).toMatchObject({ n: 1, m: 2 });
  });

  it("a change that reads a folder's rows runs again when an acked row moves into that folder, not when another folder's row changes", async () => {
    const { acked } = await ackedOf([create("a", { folder: "f1" }), create("b", { folder: "f2" }), create("c", { folder: "f2" })]);
    const reader = step("do", { steps: [{ op: "find", key: "f1" }] });
    const live = await Live.replay(testApp, acked, [reader], "dev", owner);
    const reran: number[] = [];
    const onRan = (s: Step): void => void reran.push(s.k);
    const c = acked.rows.get(rowKey("note", "c")) as Row;
    await live.rework([reader], { rows: ackRow(acked, { ...c, values: { ...c.values, x: 1 } }) }, "dev", owner, { onRan });
    expect(reran).toEqual([]);
    const b = acked.rows.get(rowKey("note", "b")) as Row;
    await live.rework([reader], { rows: ackRow(acked, { ...b, values: { ...b.values, folder: "f1" } }) }, "dev", owner, { onRan });
    expect(reran).toEqual([reader.k]);
    expect((live.ranOf(reader.k) as unknown as { annotations: { found: string[] } }).annotations.found).toEqual(["a", "b"]);
  });

  it("a listing reads the rows changes before it moved into its folder, not those moved after it, as a fresh replay does, when run again", async () => {
    const { acked } = await ackedOf([create("a", { folder: "f1" }), create("b", { folder: "f2" }), create("c", { folder: "f2" }), create("d", { folder: "f1" })]);
    const steps = [
      step("set", { id: "b", values: { folder: "f1" } }),
      step("set", { id: "d", values: { folder: "f2" } }),
      step("do", { steps: [{ op: "find", key: "f1" }] }),
      step("set", { id: "c", values: { folder: "f1" } }),
      step("set", { id: "a", values: { folder: "f3" } }),
    ];
    const reader = steps[2] as Step;
    const found = (l: Live): unknown => (l.ranOf(reader.k) as unknown as { annotations: { found: string[] } }).annotations.found;
    const live = await Live.replay(testApp, acked, steps, "dev", owner);
    expect(found(live)).toEqual(["a", "b"]);
    expect(live.find("note", "folder", "f1").map((r) => r.id).sort()).toEqual(["b", "c"]);
    // An acked change to a row the listing answered runs it again; it answers as a replay would.
    const a = acked.rows.get(rowKey("note", "a")) as Row;
    const reran: number[] = [];
    await live.rework(steps, { rows: ackRow(acked, { ...a, values: { ...a.values, x: 1 } }) }, "dev", owner, { onRan: (s) => reran.push(s.k) });
    expect(reran).toContain(reader.k);
    expect(found(live)).toEqual(["a", "b"]);
    expect(found(await Live.replay(testApp, acked, steps, "dev", owner))).toEqual(["a", "b"]);
  });

  it("an atomic group with a refused member shows nothing of the group; that member keeps its reason, the others are refused atomic", async () => {
    const { acked } = await ackedOf([]);
    const atomic = (i: number) => ({ atomic: { id: "g", index: i, of: 3 } });
    const group = [step("create", { id: "x" }, atomic(0)), step("set", { id: "ghost", values: { a: 1 } }, atomic(1)), step("create", { id: "y" }, atomic(2))];
    const rans: Ran[] = [];
    const live = await Live.replay(testApp, acked, group, "dev", owner, undefined, (_, ran) => rans.push(ran));
    expect(rans).toEqual([{ refused: "atomic" }, { refused: "no_row" }, { refused: "atomic" }]);
    expect(live.row("note", "x")).toBeUndefined();
    expect(live.writtenRows()).toEqual([]);
  });

  it("a queued change the person's role no longer allows still shows, with beyond set", async () => {
    const { acked } = await ackedOf([]);
    const s = step("create", { id: "x" });
    const live = await Live.replay(testApp, acked, [s], "dev", { uid: "u1", role: "reader" });
    expect(live.row("note", "x")).toBeDefined();
    expect(live.ranOf(s.k)).toMatchObject({ beyond: "denied" });
    const press = Live.empty(testApp, acked);
    expect(await press.apply(step("create", { id: "y" }), "dev", { uid: "u1", role: "reader" }, true)).toEqual({ refused: "denied" });
  });

  it("rework with the same steps and no acked change runs nothing, and its undo restores the units before", async () => {
    const { acked } = await ackedOf([create("a")]);
    const steps = [step("set", { id: "a", values: { n: 1 } }), step("set", { id: "a", values: { n: 2 } })];
    const live = await Live.replay(testApp, acked, steps, "dev", owner);
    const reran: number[] = [];
    await live.rework(steps, undefined, "dev", owner, { onRan: (s) => reran.push(s.k) });
    expect(reran).toEqual([]);
    const unitsOf = (l: Live) => [...l.units.values()].sort((a, b) => a.ord - b.ord);
    const units = unitsOf(live);
    const undo = await live.rework(steps.slice(1), undefined, "dev", owner);
    expect(live.units.size).toBe(1);
    undo();
    expect(unitsOf(live)).toStrictEqual(units);
    unitsOf(live).forEach((u, i) => expect(u).toBe(units[i]));
    expect(live.row("note", "a")?.values.n).toBe(2);
  });

  it("words only on disk: text throws WordsNotRead naming the key with blanks; async reads and runs fetch them", async () => {
    const { acked, door } = await ackedOf([create("a", {}, "on disk\n")]);
    const key = textKey("note", "a", "body");
    quietly(acked.texts, key, ON_DISK);
    readWordsWith(acked.texts as Map<string, unknown>, async (keys) => new Map(keys.map((k) => [k, door.texts.get(k) as string])));
    const s = step("$text", { kind: "note", id: "a", field: "body", change: { base: { text: "on disk\n", hash: (acked.rows.get(rowKey("note", "a")) as Row).texts.body?.hash }, edits: [[7, "", " and more"]] } });
    const live = Live.empty(testApp, acked);
    expect(() => live.view(Infinity).text("note", "a", "body")).toThrow(new WordsNotRead(key));
    expect(() => live.text("note", "a", "body")).toThrow("engine: words not read from the disk: note a body");
    expect(await live.textAsync("note", "a", "body")).toBe("on disk\n");
    expect(await live.apply(s, "dev", owner, false)).not.toHaveProperty("refused");
    expect(live.text("note", "a", "body")).toBe("on disk and more\n");
    expect(live.print("note", "a", "body")).toBe("on disk and more\n");
  });

  it("words read from the disk for runs are read again once the acked words change, however the view is worked out again", async () => {
    for (const how of ["told", "whole"] as const) {
      const { acked, door } = await ackedOf([create("a", {}, "before")]);
      const key = textKey("note", "a", "body");
      quietly(acked.texts, key, ON_DISK);
      readWordsWith(acked.texts as Map<string, unknown>, async (keys) => new Map(keys.map((k) => [k, door.texts.get(k) as string])));
      const other = step("set", { id: "b", values: {} });
      const read = step("do", { steps: [{ op: "read", id: "a" }] });
      const live = await Live.replay(testApp, acked, [other, read], "dev", owner);
      expect(live.ranOf(read.k)).toMatchObject({ annotations: { "text:a": "before" } });
      // Another device saves new words; only the disk holds them.
      const { entries } = await runMutations(testApp, door, { device: "other", mutations: [{ id: "o.save", name: "$text", args: { kind: "note", id: "a", field: "body", change: { base: { text: "", hash: hashText("") }, whole: "after" } } }] }, owner, 1, DOOR_TIME, undefined, false);
      for (const e of entries) applyEntry(door, e, testKinds);
      const rows = ackRow(acked, door.row("note", "a") as Row);
      if (how === "told") await live.rework([read], { rows, texts: new Set([rowKey("note", "a")]) }, "dev", owner);
      else await live.rework([read], undefined, "dev", owner, { whole: true });
      expect([how, live.ranOf(read.k)]).toMatchObject([how, { annotations: { "text:a": "after" } }]);
    }
  });

  it("a change that fails with an unexpected error is left out as refused fault, with its whole group", async () => {
    const { acked } = await ackedOf([create("a")]);
    const fine = step("set", { id: "a", values: { n: 1 } });
    const broken = step("do", { steps: [{ op: "set", id: "a", values: { n: 2 } }, { op: "throw" }] });
    const grouped = [step("set", { id: "a", values: { m: 1 } }, { atomic: { id: "g", index: 0, of: 2 } }), step("do", { steps: [{ op: "throw" }] }, { atomic: { id: "g", index: 1, of: 2 } })];
    const rans: Ran[] = [];
    const live = await Live.replay(testApp, acked, [fine, broken, ...grouped], "dev", owner, undefined, (_, ran) => rans.push(ran));
    expect(rans.slice(1)).toEqual([{ refused: "fault" }, { refused: "atomic" }, { refused: "fault" }]);
    expect(live.row("note", "a")?.values).toMatchObject({ n: 1 });
    expect(live.row("note", "a")?.values.m).toBeUndefined();
  });

  it("places, runs under another clock, moved texts, snapshots, copies and takes", async () => {
    const { acked } = await ackedOf([create("a", {}, "one")]);
    const save = (words: string): Step => step("$text", { kind: "note", id: "a", field: "body", change: { base: { text: "", hash: "" } }, words });
    const first = { ...save("two"), words: "two" };
    const stamp = step("set", { id: "a", values: { n: 1 } });
    const second = { ...save("three"), words: "three" };
    const live = await Live.replay(testApp, acked, [first, stamp, second], "dev", owner);
    expect(live.placeOf({ ...stamp, k: 1 })).toBe(second.k + 1);
    expect(live.placeOf({ ...stamp, k: second.k + 5 })).toBe(second.k + 5);
    expect(live.last()).toBe(second.k);
    const key = textKey("note", "a", "body");
    expect(live.textMovedAfter(key, first.k)).toBe(true);
    expect(live.textMovedAfter(key, second.k)).toBe(false);
    const later = await live.ranUnder(stamp.k, DOOR_TIME + 5_000, "dev", owner);
    expect(later).toMatchObject({ touched: [{ kind: "note", id: "a", set: { n: 1 } }] });
    expect(live.row("note", "a")?.values.editedAt).not.toBe(DOOR_TIME + 5_000);
    const snap = live.snapshot([rowKey("note", "a")], [key]);
    expect(snap.prints.get(key)).toBe("three");
    expect(snap.rows.get(rowKey("note", "a"))?.values).toMatchObject({ n: 1, title: "three" });
    const copy = live.copy();
    const unit = await copy.runUnit([{ ...second, words: "four" }], second.k, "dev", owner, false, true);
    copy.take(unit);
    expect(copy.text("note", "a", "body")).toBe("four");
    expect(live.text("note", "a", "body")).toBe("three");
  });

  it("a unit the press already ran is taken as it is, unless something it read changed before it", async () => {
    const { acked } = await ackedOf([create("a"), create("b")]);
    const before = step("set", { id: "b", values: { n: 1 } });
    const live = await Live.replay(testApp, acked, [before], "dev", owner);
    const pressed = step("set", { id: "a", values: { n: 2 } });
    const pre = await live.runUnit([pressed], live.placeOf(pressed), "dev", owner, true, true);
    await live.rework([before, pressed], undefined, "dev", owner, { pre: [pre] });
    expect(live.members.get(pressed.k)?.unit).toBe(pre);

    const reader = step("set", { id: "a", values: { n: 3 } });
    const readsA = await live.runUnit([reader], live.placeOf(reader), "dev", owner, true, true);
    const changedA = step("set", { id: "a", values: { m: 1 } });
    // A change of row a placed before the pressed unit: it read a, so it runs again.
    await live.rework([before, pressed, { ...changedA, k: pressed.k + 0.5 }, reader], undefined, "dev", owner, { pre: [readsA] });
    expect(live.members.get(reader.k)?.unit).not.toBe(readsA);
    expect(live.row("note", "a")?.values).toMatchObject({ n: 3, m: 1 });
  });

  it("a group member reads the words an earlier change saved, after another member changed the row", async () => {
    const { acked } = await ackedOf([create("a", {}, "acked")]);
    const save: Step = { ...step("$text", { kind: "note", id: "a", field: "body", change: {} }), words: "saved" };
    const atomic = (i: number) => ({ atomic: { id: "g2", index: i, of: 2 } });
    const group = [step("set", { id: "a", values: { n: 1 } }, atomic(0)), step("do", { steps: [{ op: "read", id: "a" }] }, atomic(1))];
    const live = await Live.replay(testApp, acked, [save, ...group], "dev", owner);
    expect(live.ranOf((group[1] as Step).k)).toMatchObject({ annotations: { "text:a": "saved" } });
  });
});

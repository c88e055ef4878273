import { describe, expect, it } from "vitest";
import { hashText } from "../../hash";
import type { Pend } from "../disk/contract";
import { ATOMIC_MAX_MUTATIONS, rowKey, type Entry } from "../model";
import { NOTE_TEXT_MAX } from "../testApp.test-support";
import { ackedNote, ackRows, engineOn, MemoryDevice } from "./engine.test-support";
import { ChangesMoved } from "./types";

async function shelf(notes: Record<string, string> = { a: "one" }) {
  const device = new MemoryDevice();
  const t = await engineOn(device);
  ackRows(t.disk, Object.entries(notes).map(([id, body]) => ackedNote(id, body)));
  await t.engine.setFacts(t.engine.facts);
  return { device, ...t };
}

const stored = (t: { disk: { mem: Record<string, Map<unknown, unknown>> } }) => ({
  pend: [...(t.disk.mem.pend as Map<number, Pend>).values()],
  refused: [...(t.disk.mem.refused as Map<number, Pend>).values()],
});

describe("gestures", () => {
  it.each([
    ["a name only inherited", "constructor", "no mutator constructor"],
    ["a name the app lacks", "nope", "no mutator nope"],
    ["the text mutation", "$text", "a text change is saveText's"],
  ])("mutate of %s throws before any step", async (_, name, message) => {
    const t = await shelf();
    await expect(t.engine.mutate(name, { id: "a" })).rejects.toThrow(message);
    expect(t.engine.meta.nextK).toBe(1);
  });

  it("a refused gesture is kept with its words and uses up its number; an unchanged one does not", async () => {
    const t = await shelf();
    const refused = await t.engine.mutate("do", { steps: [{ op: "refuse", reason: "nope" }], id: "a" });
    expect(refused).toEqual({ status: "refused", mid: t.engine.device + ".1", reason: "nope" });
    expect(t.engine.refused().map((p) => [p.k, p.reason, p.state])).toEqual([[1, "nope", "unsent"]]);
    const unchanged = await t.engine.mutate("do", { steps: [] });
    expect(unchanged).toEqual({ status: "unchanged" });
    expect(t.engine.meta.nextK).toBe(2);
    const applied = await t.engine.mutate("set", { id: "a", values: { n: 1 } });
    expect(applied).toMatchObject({ status: "applied", mid: t.engine.device + ".2" });
  });

  it("a gesture that throws writes nothing and leaves the view as it was", async () => {
    const t = await shelf();
    await t.engine.mutate("set", { id: "a", values: { n: 1 } });
    const before = stored(t);
    await expect(t.engine.mutate("do", { steps: [{ op: "set", id: "a", values: { n: 2 } }, { op: "throw" }] })).rejects.toThrow("a mutator fault");
    expect(stored(t)).toEqual(before);
    expect((await t.engine.row("note", "a"))?.values.n).toBe(1);
    expect(t.engine.meta.nextK).toBe(2);
  });

  it("row bases: acked, over an own change still pending, and at the seq a done change landed at", async () => {
    const t = await shelf();
    await t.engine.mutate("set", { id: "a", values: { n: 1 } });
    await t.engine.mutate("set", { id: "a", values: { n: 2 } });
    const [first, second] = t.engine.pending() as [Pend, Pend];
    expect(first.base).toMatchObject({ acked: true, row: { id: "a" } });
    expect(second.base).toMatchObject({ afterK: 1, row: { id: "a", values: { n: 1 } } });
    // The first landed at seq 5 from the row's acked seq 1; its entry waits in the inbox.
    const entry: Entry = { seq: 5, at: 0, device: t.engine.device, uid: "", mutation: { id: first.mid, name: "set" }, touched: [{ kind: "note", id: "a", mrevBefore: 1 }] };
    t.disk.writeNow([
      { s: "pend", k: 1, v: { ...first, state: "done", seq: 5 } },
      { s: "inbox", k: 5, v: entry },
    ]);
    await t.engine.mutate("set", { id: "a", values: { n: 3 } }, undefined, { retire: [2] });
    expect(t.engine.pending().map((p) => p.base)).toMatchObject([{ acked: true }, { rev: 5, row: { values: { n: 1 } } }]);
  });

  it("retiring a sent change throws ChangesMoved and writes nothing", async () => {
    const t = await shelf();
    await t.engine.mutate("set", { id: "a", values: { n: 1 } });
    const p = t.engine.pending()[0] as Pend;
    t.disk.writeNow([{ s: "pend", k: p.k, v: { ...p, state: "sent" } }]);
    const before = stored(t);
    const thrown = await t.engine.mutate("set", { id: "a", values: { n: 2 } }, undefined, { retire: [p.k, 9] }).catch((e: unknown) => e);
    expect(thrown).toBeInstanceOf(ChangesMoved);
    expect((thrown as Error).message).toBe("engine: changes 1, 9 moved before they could be retired");
    expect(stored(t)).toEqual(before);
  });

  it("retiring a change in the same write takes it off the queue and the view", async () => {
    const t = await shelf();
    await t.engine.mutate("set", { id: "a", values: { n: 1 } });
    await t.engine.mutate("set", { id: "a", values: { m: 2 } }, undefined, { retire: [1] });
    expect(t.engine.pending().map((p) => p.k)).toEqual([2]);
    expect((await t.engine.row("note", "a"))?.values).toMatchObject({ m: 2 });
    expect((await t.engine.row("note", "a"))?.values.n).toBeUndefined();
  });
});

describe("saves", () => {
  it("two saves of one sitting are one pending change, their arguments joined by the app", async () => {
    const t = await shelf();
    await t.engine.saveText("note", "a", "body", "one two", { sitting: "s", args: { list: [1] } });
    const joined = await t.engine.saveText("note", "a", "body", "one two three", { sitting: "s", args: { list: [2] } });
    expect(joined).toMatchObject({ status: "applied" });
    const pend = t.engine.pending();
    expect(pend).toHaveLength(1);
    expect(pend[0]).toMatchObject({ k: 1, args: { list: [1, 2] }, text: { mine: "one two three", baseText: "one", base: { rev: 1, hash: hashText("one") } } });
    expect(await t.engine.text("note", "a", "body")).toBe("one two three");
  });

  it("an acked change of the row between two saves makes the second a new change", async () => {
    const t = await shelf();
    await t.engine.saveText("note", "a", "body", "one two", { sitting: "s" });
    ackRows(t.disk, [{ row: { ...ackedNote("a", "one", { n: 9 }, 7).row } }]);
    await t.engine.saveText("note", "a", "body", "one two three", { sitting: "s" });
    expect(t.engine.pending().map((p) => [p.k, p.text?.base])).toEqual([
      [1, { rev: 1, hash: hashText("one") }],
      [2, { afterK: 1 }],
    ]);
  });

  it("a save that types back the words its sitting started from takes its change off the queue", async () => {
    const t = await shelf();
    await t.engine.saveText("note", "a", "body", "one two", { sitting: "s" });
    expect(await t.engine.saveText("note", "a", "body", "one", { sitting: "s" })).toEqual({ status: "unchanged" });
    expect(t.engine.pending()).toEqual([]);
    expect(await t.engine.text("note", "a", "body")).toBe("one");
  });

  it.each([
    ["expect differing from the words shown", { expect: "other" }, "one more", { status: "refused", mid: "", reason: "text_moved" }, 0],
    ["the same words", {}, "one", { status: "unchanged" }, 0],
    ["a field the device does not hold", { on: "missing" }, "x", undefined, 0],
    ["words past the kind's cap", {}, "x".repeat(NOTE_TEXT_MAX + 1), { status: "refused", reason: "too_large" }, 1],
  ])("a save with %s", async (_, opts, words, answer, kept) => {
    const t = await shelf();
    const { on, ...save } = opts as { on?: string; expect?: string };
    const out = await t.engine.saveText("note", on ?? "a", "body", words, save);
    if (answer === undefined) expect(out).toBeUndefined();
    else expect(out).toMatchObject(answer);
    expect(t.engine.refused()).toHaveLength(kept);
    expect(t.engine.pending()).toEqual([]);
  });

  it("lone surrogates are saved as U+FFFD", async () => {
    const t = await shelf();
    await t.engine.saveText("note", "a", "body", "a\ud800b");
    expect(await t.engine.text("note", "a", "body")).toBe("a\ufffdb");
  });

  it("capture: over a pending change, over the acked text, or words alone", async () => {
    const t = await shelf();
    expect(await t.engine.capture("note", "a", "body")).toEqual({ text: "one", rev: 1 });
    await t.engine.saveText("note", "a", "body", "two");
    expect(await t.engine.capture("note", "a", "body")).toEqual({ text: "two", afterK: 1 });
    await t.engine.mutate("create", { id: "b", texts: { body: "made" } });
    expect(await t.engine.capture("note", "b", "body")).toEqual({ text: "made" });
    expect(await t.engine.capture("note", "zz", "body")).toBeUndefined();
  });

  it("a save over a capture whose words moved is typed over the captured words", async () => {
    const t = await shelf();
    const captured = await t.engine.capture("note", "a", "body");
    await t.engine.saveText("note", "a", "body", "other tab");
    await t.engine.saveText("note", "a", "body", "one, mine", { captured });
    const mine = t.engine.pending()[1] as Pend;
    expect(mine.text).toMatchObject({ baseText: "one", base: { rev: 1, hash: hashText("one") } });
  });

  it("a refused save's dependants carry its words: their base becomes the refused change's own", async () => {
    const t = await shelf();
    await t.engine.saveText("note", "a", "body", "two", { sitting: "s1" });
    await t.engine.saveText("note", "a", "body", "two three", { sitting: "s2" });
    // The first is refused later (as a refusal from the service would be).
    const first = t.engine.pending()[0] as Pend;
    await t.engine.mutate("set", { id: "a", values: { n: 1 } }, undefined, { retire: [] });
    const { rebaseOff } = await import("./bases");
    const { Batch } = await import("./batch");
    await t.engine.run(async () => {
      const b = new Batch(t.disk);
      b.del("pend", first.k);
      b.put("refused", first.k, { ...first, reason: "nope" });
      rebaseOff(t.engine, b, first.k, first, "nope");
      await t.engine.land(b);
    });
    const second = t.engine.pending()[0] as Pend;
    expect(second.text).toMatchObject({ base: { rev: 1, hash: hashText("one") }, baseText: "one", mine: "two three" });
  });

  it("ending a sitting with an unsent change of it wants sending at once", async () => {
    const t = await shelf();
    const work: boolean[] = [];
    t.engine.onWork = (u) => work.push(u);
    await t.engine.saveText("note", "a", "body", "two", { sitting: "s1" });
    expect(await t.engine.endSitting("s1")).toBe(true);
    expect(await t.engine.endSitting("s2")).toBe(false);
    await t.engine.saveText("note", "a", "body", "three", { sitting: "s2" });
    expect(work).toEqual([false, true, true]);
  });
});

describe("holds, groups and the queue", () => {
  it("a gesture touching a row a held change touched is held for all it waits for; releasing frees both", async () => {
    const t = await shelf({ a: "one", b: "two" });
    const held = await t.engine.mutate("set", { id: "a", values: { n: 1 } }, undefined, { hold: [{ kind: "folder", id: "f" }] });
    expect(held).toMatchObject({ status: "applied", held: true });
    const follows = await t.engine.mutate("set", { id: "a", values: { n: 2 } });
    expect(follows).toMatchObject({ held: true });
    const other = await t.engine.mutate("set", { id: "b", values: { n: 3 } });
    expect(other).not.toHaveProperty("held");
    expect(t.engine.pending().map((p) => p.held)).toEqual([["folder\0f"], ["folder\0f"], undefined]);
    expect(await t.engine.release("folder", "f", { folder: "f" })).toBe(2);
    expect(t.engine.pending().map((p) => [p.held, p.args.folder])).toEqual([
      [undefined, "f"],
      [undefined, undefined],
      [undefined, undefined],
    ]);
    expect(await t.engine.release("folder", "f")).toBe(0);
  });

  it(`a door group of ${ATOMIC_MAX_MUTATIONS + 1} members is refused too_large at index -1, every member kept`, async () => {
    const t = await shelf();
    const members = Array.from({ length: ATOMIC_MAX_MUTATIONS + 1 }, (_, i) => ({ name: "create", args: { id: `m${i}` } }));
    const out = await t.engine.mutateGroup(members);
    expect(out).toMatchObject({ status: "refused", index: -1, reason: "too_large" });
    expect(out.status === "refused" && out.mids).toHaveLength(ATOMIC_MAX_MUTATIONS + 1);
    expect(new Set(t.engine.refused().map((p) => p.reason))).toEqual(new Set(["too_large"]));
    expect(t.engine.meta.nextK).toBe(ATOMIC_MAX_MUTATIONS + 2);
  });

  it("a group whose third member is refused keeps the first two refused atomic and the third with its reason", async () => {
    const t = await shelf();
    const out = await t.engine.mutateGroup([
      { name: "create", args: { id: "x" } },
      { name: "set", args: { id: "a", values: { n: 1 } } },
      { name: "do", args: { steps: [{ op: "refuse", reason: "nope" }] } },
    ]);
    expect(out).toMatchObject({ status: "refused", index: 2, reason: "nope" });
    expect(t.engine.refused().map((p) => p.reason)).toEqual(["atomic", "atomic", "nope"]);
    expect(t.engine.pending()).toEqual([]);
    expect(await t.engine.row("note", "x")).toBeUndefined();
  });

  it("a group lands as one atomic unit; dryRun writes nothing", async () => {
    const t = await shelf();
    const members = [
      { name: "create", args: { id: "x" } },
      { text: { kind: "note", id: "a", field: "body", words: "one!" } },
      { name: "set", args: { id: "a", values: { n: 1 } }, door: false as const },
    ];
    expect(await t.engine.mutateGroup(members, { dryRun: true })).toMatchObject({ status: "applied" });
    expect(t.engine.pending()).toEqual([]);
    const out = await t.engine.mutateGroup(members);
    expect(out).toMatchObject({ status: "applied", members: [{ status: "applied" }, { status: "applied" }, { status: "applied" }] });
    expect(t.engine.pending().map((p) => p.atomic?.index ?? null)).toEqual([0, 1, null]);
    expect(await t.engine.text("note", "a", "body")).toBe("one!");
  });

  it.each([
    ["a member named with the text mutation", [{ name: "$text", args: {} }], "a text change is a member's `text`"],
    ["an unknown mutator", [{ name: "toString", args: {} }], "no mutator toString"],
    [
      "a door group whose members are apart",
      [
        { name: "create", args: { id: "x" }, door: "g" },
        { name: "create", args: { id: "y" }, door: "h" },
        { name: "create", args: { id: "z" }, door: "g" },
      ],
      'engine: the members of door group "g" come one after another',
    ],
  ])("mutateGroup throws on %s", async (_, members, message) => {
    const t = await shelf();
    await expect(t.engine.mutateGroup(members as never)).rejects.toThrow(message);
  });

  it("withdrawing one member of an atomic group alone answers false and writes nothing", async () => {
    const t = await shelf();
    await t.engine.mutateGroup([{ name: "create", args: { id: "x" } }, { name: "create", args: { id: "y" } }]);
    const before = stored(t);
    expect(await t.engine.withdraw([1])).toBe(false);
    expect(stored(t)).toEqual(before);
    expect(await t.engine.withdraw([1, 2])).toBe(true);
    expect(t.engine.pending()).toEqual([]);
    expect(await t.engine.row("note", "x")).toBeUndefined();
  });

  it("withdraw edits a gesture's arguments; an edit that now refuses answers false", async () => {
    const t = await shelf();
    await t.engine.mutate("set", { id: "a", values: { n: 1 } });
    await t.engine.saveText("note", "a", "body", "two");
    await expect(t.engine.withdraw([1], { edit: [{ k: 1, args: {} }] })).rejects.toThrow("engine: a change is withdrawn or edited, not both");
    await expect(t.engine.withdraw([], { edit: [{ k: 2, args: {} }] })).rejects.toThrow("engine: a text change's arguments are its save's");
    expect(await t.engine.withdraw([], { edit: [{ k: 1, args: { id: "a", values: { n: 5 } } }] })).toBe(true);
    expect((await t.engine.row("note", "a"))?.values.n).toBe(5);
    expect(await t.engine.withdraw([], { edit: [{ k: 1, args: { steps: [{ op: "refuse", reason: "no" }] } }] })).toBe(false);
    expect((await t.engine.row("note", "a"))?.values.n).toBe(5);
  });

  it("dismiss, setLocal and age", async () => {
    const t = await shelf();
    let queueTold = 0;
    t.engine.onQueue = () => queueTold++;
    await t.engine.mutate("do", { steps: [{ op: "refuse", reason: "no" }] });
    await t.engine.mutate("set", { id: "a", values: { n: 1 } }, { sessionStart: 100 });
    expect(queueTold).toBe(2);
    expect(await t.engine.setLocal(2, { note: "x", gone: undefined })).toBe(true);
    expect(await t.engine.setLocal(1, { why: "y" })).toBe(true);
    expect(await t.engine.setLocal(9, { why: "y" })).toBe(false);
    expect(queueTold).toBe(2);
    expect(t.engine.pending()[0]?.local).toEqual({ note: "x" });
    expect(t.engine.refused()[0]?.local).toEqual({ why: "y" });
    expect(await t.engine.age(2, 50)).toBe(true);
    expect(t.engine.pending()[0]).toMatchObject({ at: t.device.now() - 50, stamps: { sessionStart: 50 } });
    expect(await t.engine.age(1, 50)).toBe(false);
    expect(await t.engine.dismiss(1)).toBe(true);
    expect(await t.engine.dismiss(1)).toBe(false);
    expect(t.engine.refused()).toEqual([]);
  });

  it("app stores: writeApp writes alone; a gesture's app writes land with it", async () => {
    const device = new MemoryDevice();
    const disk = await device.open("s", { apps: ["marks"] });
    const { DeviceEngine } = await import("./device");
    const { testApp } = await import("../testApp.test-support");
    const { noTransport, idsOf } = await import("./engine.test-support");
    const engine = await DeviceEngine.boot(disk, testApp, noTransport, { now: () => device.now(), newId: idsOf(device) });
    await engine.writeApp([{ store: "marks", key: "m", value: 1 }]);
    expect(engine.appRows("marks").get("m")).toBe(1);
    expect(engine.appVersion("marks")).toBe(1);
    await engine.mutate("create", { id: "x" }, undefined, { app: [{ store: "marks", key: "m", del: true }] });
    expect(engine.appRows("marks").has("m")).toBe(false);
    await expect(engine.writeApp([{ store: "other", key: 1, value: 1 }])).rejects.toThrow("engine disk: no app store other");
    expect(engine.appRows("other").size).toBe(0);
    expect(rowKey("note", "x")).toBe("note\0x");
  });
});

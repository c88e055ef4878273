import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { hashText } from "../../hash";
import { canonicalJson } from "../../canonicalJson";
import { rowKey, type Row } from "../model";
import { diskContract } from "./contract.test-support";
import { distinctKeys, isQuotaError, journalCost, type Pend } from "./contract";
import { CountedMap, appVersion } from "./countedMap";
import { joinQueue, LANDED_UNSEEN } from "./joinQueue";
import { MemoryDevice } from "./memory";
import { rowOfStored, storedRow } from "./storedRow";

for (const wordsInRam of [true, false]) {
  describe(`the disk contract on the memory disk, words ${wordsInRam ? "in RAM" : "on disk"}`, () => {
    const cases = diskContract(async () => {
      const device = new MemoryDevice({ wordsInRam });
      return {
        disks: device,
        faults: {
          full: () => device.failNextWrite(Object.assign(new Error("No space left on device (os error 28)"), { code: "ENOSPC" })),
          lost: (after) => device.failNextWrite(new Error("connection lost"), after),
          advance: (ms) => device.advance(ms),
        },
      };
    });
    it.each(cases.map((c) => [c.name, c] as const))("%s", async (_, c) => {
      await c.run();
    });
  });
}

describe("stored rows", () => {
  const row = (over: Partial<Row>): Row => ({ kind: "note", id: "n", values: { a: 1, b: 2, c: 3 }, mrev: 5, texts: {}, ...over });
  it.each([
    { name: "one shared revision stores r and no f", row: row({ frev: { a: 5, b: 5, c: 5 } }), want: { m: 5, v: { a: 1, b: 2, c: 3 }, r: 5 } },
    { name: "a value missing from frev is listed in n", row: row({ frev: { a: 5, b: 5 } }), want: { m: 5, v: { a: 1, b: 2, c: 3 }, r: 5, n: ["c"] } },
    { name: "no frev stores x", row: row({}), want: { m: 5, v: { a: 1, b: 2, c: 3 }, x: 1 } },
    {
      name: "exceptions, folded names and texts",
      row: row({ frev: { a: 4, b: 5, c: 5, "props.k": 3, $floor: 2 }, texts: { body: { rev: 6, hash: "h" } } }),
      want: { m: 5, v: { a: 1, b: 2, c: 3 }, t: { body: [6, "h"] }, r: 5, f: { a: 4, "props.k": 3, $floor: 2 } },
    },
    { name: "a tie keeps the first counted", row: row({ frev: { a: 4, b: 5 }, values: { a: 1, b: 2 } }), want: { m: 5, v: { a: 1, b: 2 }, r: 4, f: { b: 5 } } },
  ])("$name", ({ row: r, want }) => {
    const stored = storedRow(rowKey(r.kind, r.id), r);
    expect(stored).toEqual(want);
    expect(canonicalJson(rowOfStored(rowKey(r.kind, r.id), JSON.parse(JSON.stringify(stored))))).toBe(canonicalJson(r));
  });

  it("stores a value that is not a row under its own key as it is", () => {
    const r = row({ frev: { a: 5 } });
    expect(storedRow("note\0other", r)).toBe(r);
    expect(storedRow("k", { x: 1 })).toEqual({ x: 1 });
    expect(rowOfStored("k", { kind: "note", m: 1, v: {} })).toEqual({ kind: "note", m: 1, v: {} });
  });

  it("round-trips any row, fields named __proto__ included", () => {
    const name = fc.constantFrom("a", "b", "__proto__", "constructor", "props.k", "$floor");
    const arb = fc.record({
      values: fc.dictionary(fc.constantFrom("a", "b", "__proto__", "constructor"), fc.oneof(fc.integer(), fc.string(), fc.constant(null)), { maxKeys: 4 }),
      frev: fc.option(fc.dictionary(name, fc.nat(9), { maxKeys: 5 }), { nil: undefined }),
      texts: fc.dictionary(fc.constantFrom("body", "__proto__"), fc.record({ rev: fc.nat(9), hash: fc.string() }), { maxKeys: 2 }),
      mrev: fc.nat(9),
    });
    fc.assert(
      fc.property(arb, (parts) => {
        const r: Row = { kind: "note", id: "x", ...parts } as Row;
        if (r.frev === undefined) delete r.frev;
        const back = rowOfStored(rowKey("note", "x"), JSON.parse(JSON.stringify(storedRow(rowKey("note", "x"), r)))) as Row;
        expect(canonicalJson(back)).toBe(canonicalJson(r));
        expect(Object.getPrototypeOf(back.values)).toBe(Object.prototype);
      }),
      { numRuns: 500 },
    );
  });
});

describe("quota errors", () => {
  it.each<[string, unknown, boolean]>([
    ["the engine's own", new Error("x"), false],
    ["QuotaExceededError by name", Object.assign(new Error("x"), { name: "QuotaExceededError" }), true],
    ["Firefox's name", Object.assign(new Error("x"), { name: "NS_ERROR_DOM_QUOTA_ERR" }), true],
    ["code 22", { code: 22 }, true],
    ["code 1014", { code: 1014 }, true],
    ["ENOSPC as a word", new Error("write failed: ENOSPC"), true],
    ["ENOSPCX is not the word", new Error("ENOSPCX"), false],
    ["EDQUOT in a plain string", "EDQUOT", true],
    ["no space left on device", new Error("No space left on device"), true],
    ["disk quota exceeded", new Error("Disk quota exceeded"), true],
    ["Windows' words", new Error("There is not enough space on the disk."), true],
    ["the disk is full", "The disk is full", true],
    ["full disk", new Error("full disk"), true],
    ["os error 39", new Error("failed (os error 39)"), true],
    ["os error 112", new Error("failed (os error 112)"), true],
    ["Linux os error 28 (ENOSPC)", new Error("No room (os error 28)"), true],
    ["Linux os error 122 (EDQUOT)", new Error("write (os error 122)"), true],
    ["os error 2 is not room", new Error("not found (os error 2)"), false],
    ["quota anywhere", new Error("storage quota reached"), true],
    ["nothing", null, false],
  ])("%s", (_, error, want) => {
    expect(isQuotaError(error)).toBe(want);
  });
});

describe("journal cost and counted maps", () => {
  it("costs 16 plus per key 8, the store's name and 8 for a number or the key's length", () => {
    expect(journalCost([])).toBe(16);
    expect(journalCost([["pend", 3], ["rows", "note\0a"]])).toBe(16 + (8 + 4 + 8) + (8 + 4 + 6));
  });

  it("names each [store, key] pair once, in the order first met, a number key apart from its digits", () => {
    expect(distinctKeys([["a", 1], ["b", 1], ["a", "1"], ["a", -0], ["a", 0], ["a", 1]])).toStrictEqual([["a", 1], ["b", 1], ["a", "1"], ["a", -0]]);
    const many = Array.from({ length: 200_000 }, (_, i) => ["rows", `note\u0000${i % 100_000}`] as const);
    expect(distinctKeys(many)).toHaveLength(100_000);
  });

  it("counts sets, real deletes and clears of non-empty maps, telling watchers", () => {
    const m = new CountedMap<string, number>([["a", 1]]);
    const heard: number[] = [];
    const stop = m.watch(() => heard.push(m.version));
    m.set("b", 2);
    m.delete("zz");
    m.delete("a");
    m.clear();
    m.clear();
    stop();
    m.set("c", 3);
    expect(heard).toEqual([1, 2, 3]);
    expect(appVersion(m)).toBe(4);
    expect(appVersion(new Map())).toBeNaN();
  });
});

describe("joinQueue", () => {
  const p = (k: number, over: Partial<Pend> = {}): Pend => ({ k, mid: `src.${k}`, name: "x", args: { k }, state: "unsent", at: 1, ...over });
  const text = (base: Pend["text"] extends infer T ? (T extends { base: infer B } ? B : never) : never, baseText: string, mine: string) => ({ kind: "note", id: "n", field: "body", mine, base, baseText });
  const target = { meta: { device: "dev", nextN: 1, nextK: 4, cursor: 0 }, pend: [p(9, { mid: "dev.9" })], refused: [] };

  it.each<{ name: string; source: Pend[]; want: (j: ReturnType<typeof joinQueue>) => void }>([
    {
      name: "numbers after the target's highest k and drops done changes that were seen",
      source: [p(1), p(2, { state: "done", seq: 5 }), p(3, { state: "sent" })],
      want: (j) => expect(j.pend.map((x) => [x.k, x.mid, x.state])).toEqual([[10, "dev.10", "unsent"], [11, "dev.11", "unsent"]]),
    },
    {
      name: "carries a done change nobody saw land as a refusal",
      source: [p(1, { state: "done", unseen: [{ id: "n" }], seq: 3, hashAfter: "h" })],
      want: (j) => expect(j.refused).toEqual([{ k: 10, mid: "dev.10", name: "x", args: { k: 1 }, state: "unsent", at: 1, reason: LANDED_UNSEEN }]),
    },
    {
      name: "renumbers a base naming a carried change, and turns one naming a dropped change into its words",
      source: [p(1, { text: text({ afterK: 0 }, "zero", "one") }), p(2, { text: text({ afterK: 1 }, "one", "two") }), p(3, { base: { afterK: 7, row: { kind: "note", id: "n", values: {}, mrev: 1, texts: {} } } })],
      want: (j) => {
        expect(j.pend[0]?.text?.base).toEqual({ text: "zero", hash: hashText("zero") });
        expect(j.pend[1]?.text?.base).toEqual({ afterK: 10 });
        expect(j.pend[2]?.base).toEqual({ row: { kind: "note", id: "n", values: {}, mrev: 1, texts: {} } });
      },
    },
    {
      name: "a pending change typed over one now kept landed_unseen takes its base of words",
      source: [p(1, { text: text({ rev: 3, hash: "h3" }, "base", "one") }), p(2, { state: "done", unseen: null, text: text({ afterK: 1 }, "one", "two") }), p(3, { text: text({ afterK: 2 }, "two", "three") })],
      want: (j) => {
        expect(j.refused.map((x) => x.k)).toEqual([11]);
        expect(j.pend.map((x) => x.k)).toEqual([10, 12]);
        expect(j.pend[1]?.text).toMatchObject({ base: { afterK: 10 }, baseText: "one", mine: "three" });
      },
    },
    {
      name: "relabels the undo dependencies through the new ids",
      source: [p(1), p(2, { local: { workspaceDependsOn: ["src.1", "other"] } })],
      want: (j) => {
        expect(j.pend[1]?.local).toEqual({ workspaceDependsOn: ["dev.10", "other"] });
        expect([...j.ids]).toEqual([["src.1", "dev.10"], ["src.2", "dev.11"]]);
        expect(j.meta.nextK).toBe(12);
      },
    },
  ])("$name", ({ source, want }) => {
    want(joinQueue(target, { pend: source, refused: [] }));
  });
});

describe("the memory device", () => {
  it("tells the other open disks of a name of a kick and of typing, not the one that told", async () => {
    const device = new MemoryDevice();
    const a = await device.open("d");
    const b = await device.open("d");
    const other = await device.open("e");
    const heard: string[] = [];
    a.onKick = (urgent) => heard.push(`a kick ${urgent}`);
    b.onKick = (urgent) => heard.push(`b kick ${urgent}`);
    b.onEditing = (at) => heard.push(`b editing ${at}`);
    other.onKick = () => heard.push("other");
    a.kick(true);
    a.editing(5);
    expect(heard).toEqual(["b kick true", "b editing 5"]);
  });

  it("keeps stored rows in their stored form on the file and gives them back whole", async () => {
    const device = new MemoryDevice({ wordsInRam: false });
    const a = await device.open("d");
    const row: Row = { kind: "note", id: "n", values: JSON.parse('{"__proto__": 1, "t": "x"}'), mrev: 2, texts: { body: { rev: 2, hash: "h" } }, frev: JSON.parse('{"__proto__": 2, "t": 2}') };
    await a.write([{ s: "rows", k: rowKey("note", "n"), v: row }, { s: "texts", k: "note\0n\0body", v: "words" }]);
    const b = await device.open("d");
    expect(canonicalJson(b.mem.rows?.get(rowKey("note", "n")))).toBe(canonicalJson(row));
    expect(typeof b.mem.texts?.get("note\0n\0body")).toBe("symbol");
    expect(await b.readTexts(["note\0n\0body"])).toEqual(new Map([["note\0n\0body", "words"]]));
  });
});

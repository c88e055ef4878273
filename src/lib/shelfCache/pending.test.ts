import fc from "fast-check";
import { describe, expect, test } from "vitest";
import type { Pend } from "../../../shared/src/engine/disk/contract";
import { applicationRefusalsOf, pendingRanks, pendingRecordOf, pendingRecordsOf, sameJsonValue } from "./pending";

const pend = (k: number, name: string, args: Record<string, unknown>, over: Partial<Pend> = {}): Pend => ({ k, mid: "m" + k, name, args, state: "unsent", at: 100 + k, ...over });

describe("pending-change records", () => {
  test("local notes first, then what the change is and how far it went", () => {
    const record = pendingRecordOf(
      pend(3, "note.rename", { id: "n1", title: "T" }, { local: { workspaceTracked: true, id: "ignored" }, stamps: { sessionStart: 5, sealed: true, made: 1 }, state: "sent", seq: 12 }),
    );
    expect(Object.keys(record)).toEqual(["workspaceTracked", "id", "order", "name", "args", "at", "sessionStart", "sealed", "submitted", "committedSeq"]);
    expect(record).toMatchObject({ id: "m3", order: 3, at: 103, submitted: true, committedSeq: 12 });
  });

  test.each([
    { name: "waiting for rows", over: { held: ["note\u0000x"] }, held: true },
    { name: "no longer covered by the person's standing", over: { reason: "no_grant" }, held: true },
    { name: "landed", over: { held: ["note\u0000x"], state: "done" as const }, held: false },
    { name: "free", over: {}, held: false },
  ])("held while $name: $held", ({ over, held }) => {
    expect(pendingRecordOf(pend(1, "note.create", { id: "n" }, over)).held === true).toBe(held);
  });

  test("a save of a note's body is that note's note.edit", () => {
    const text = { kind: "note", id: "n2", field: "body", mine: "w", base: { text: "", hash: "" }, baseText: "" };
    const record = pendingRecordOf(pend(3, "$text", { change: 1 }, { text }));
    expect([record.name, record.args]).toEqual(["note.edit", { change: 1, id: "n2" }]);
    expect(pendingRanks([record]).get("n2")).toEqual({ modified: 0, serial: 0 });
  });

  test("the list leaves landed changes out and keeps change order", () => {
    expect(pendingRecordsOf([pend(4, "a", {}), pend(2, "b", {}), pend(3, "c", {}, { state: "done" })]).map((r) => r.order)).toEqual([2, 4]);
  });

  test("ranks: held changes count last; creation first, modification last, serial first note change", () => {
    const records = pendingRecordsOf([
      pend(1, "note.create", { id: "n1" }, { held: ["folder\u0000f"] }),
      pend(2, "note.create", { id: "n2" }),
      pend(3, "$text", { kind: "note", id: "n2", field: "body" }),
      pend(4, "folder.update", { id: "L" }, { local: { application: { operation: {}, effects: [{ kind: "note", id: "n1" }] } } }),
      pend(5, "file.rename", { id: "f1" }),
    ]);
    const ranks = pendingRanks(records);
    expect(ranks.get("n1")).toEqual({ created: 4, modified: 4, serial: 2 });
    expect(ranks.get("n2")).toEqual({ created: 0, modified: 1, serial: 0 });
    expect(ranks.get("f1")).toEqual({ modified: 3 });
  });
});

describe("application refusals", () => {
  test("kept refusals with an operation, and file changes without one, are shown; others are not", () => {
    const refusals = applicationRefusalsOf([
      pend(1, "note.rename", { id: "n" }, { reason: "no_access", local: { application: { operation: { operationId: "op1" }, effects: [{ id: "n" }] } } }),
      pend(2, "file.create", { id: "f", folderId: "d", title: "a.png" }, { reason: "no_bytes" }),
      pend(3, "file.setBytes", { id: "g" }, { reason: "too_large" }),
      pend(4, "note.rename", { id: "n" }, { reason: "gone" }),
    ]);
    expect(refusals.map((r) => [r.mutationId, r.reason, r.refusedFile?.change ?? null, r.ownScope ?? false])).toEqual([
      ["m1", "no_access", null, false],
      ["m2", "no_bytes", "add", true],
      ["m3", "too_large", "bytes", true],
    ]);
    expect(refusals[1]).toMatchObject({ operation: { operationId: "m2", command: "files.add" }, refusedFile: { id: "f", folderId: "d" }, title: "a.png" });
  });

  test("a refused folder creation carries its request, to be asked for again", () => {
    const application = { operation: { operationId: "op1", command: "folders.create" }, effects: [] };
    const [atRoot, inFolder, unreadable] = applicationRefusalsOf([
      pend(1, "folder.create", { id: "F1", name: "Plans", parentId: null }, { reason: "no_grant", local: { application } }),
      pend(2, "folder.create", { id: "F2", name: "Trips", parentId: "F1" }, { reason: "no_grant", local: { application } }),
      pend(3, "folder.create", { id: "F3", name: 7 }, { reason: "bad_args", local: { application } }),
    ]);
    expect(atRoot?.folderCreation).toEqual({ id: "F1", parentId: null, name: "Plans" });
    expect(inFolder?.folderCreation).toEqual({ id: "F2", parentId: "F1", name: "Trips" });
    expect(unreadable?.folderCreation).toBeUndefined();
  });
});

describe("records compared as their JSON", () => {
  // The JSON text with every map's keys sorted: what the bridge compared before.
  const canonical = (value: unknown): string | undefined =>
    JSON.stringify(value, (_key, v: unknown) => (v !== null && typeof v === "object" && !Array.isArray(v) ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, (v as Record<string, unknown>)[k]])) : v));
  const proto = JSON.parse('{"__proto__": {"a": 1}}') as unknown;

  test.each([
    { a: { x: 1, y: "w" }, b: { y: "w", x: 1 }, same: true },
    { a: { x: 1, gone: undefined }, b: { x: 1 }, same: true },
    { a: [1, undefined], b: [1, null], same: true },
    { a: { n: NaN }, b: { n: null }, same: true },
    { a: { n: 0 }, b: { n: -0 }, same: true },
    { a: { n: 1 }, b: { n: "1" }, same: false },
    { a: { s: "a\u0000b" }, b: { s: "a\u0000c" }, same: false },
    { a: { s: "" }, b: { s: null }, same: false },
    { a: proto, b: { a: 1 }, same: false },
    { a: proto, b: JSON.parse('{"__proto__": {"a": 1}}') as unknown, same: true },
    { a: { constructor: "x" }, b: {}, same: false },
    { a: [], b: {}, same: false },
    { a: { d: new Date(5) }, b: { d: new Date(5).toJSON() }, same: true },
  ])("$a against $b: $same", ({ a, b, same }) => {
    expect(sameJsonValue(a, b)).toBe(same);
    expect(canonical(a) === canonical(b)).toBe(same);
  });

  test("answers as the JSON texts with sorted keys do, for any two values", () => {
    const value = fc.letrec((tie) => ({
      leaf: fc.oneof(fc.constantFrom(null, undefined, NaN, 0, -0, 1, "", "a", "\u0000", "__proto__", true, false), fc.string(), fc.double()),
      list: fc.array(tie("value"), { maxLength: 4 }),
      map: fc.dictionary(fc.constantFrom("a", "b", "constructor", "__proto__", "toString", ""), tie("value"), { maxKeys: 4 }),
      value: fc.oneof({ depthSize: "small" }, tie("leaf"), tie("list"), tie("map")),
    })).value;
    fc.assert(
      fc.property(value, value, (a, b) => {
        expect(sameJsonValue(a, b)).toBe(canonical(a) === canonical(b));
        expect(sameJsonValue(a, structuredClone(a))).toBe(true);
      }),
      { numRuns: 2_000 },
    );
  });
});

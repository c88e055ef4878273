import fc from "fast-check";
import { describe, expect, test } from "vitest";
import { hashText } from "../hash";
import { commit, offlineDoor, pagesOf, uidTag, type CommitRequest, type DoorStore } from "./commit";
import { MemoryDoor } from "./memoryDoor.test-support";
import { RequestError, type Entry, type Mutation } from "./model";
import { DOOR_TIME, mutation, owner, testApp, testKinds } from "./testApp.test-support";

const clock = (): number => DOOR_TIME;
const req = (n: number, mutations: Mutation[], device = "d1"): CommitRequest => ({ device, n, mutations });
const send = (store: DoorStore, r: CommitRequest, actor = owner) => commit(store, testApp, r, actor, hashText(JSON.stringify(r)), clock, undefined);
const create = (id: string, body = "hello"): Mutation => mutation("create", { id, texts: { body } });

async function refusal(p: Promise<unknown>): Promise<{ status: number; code: string; detail: Record<string, unknown> }> {
  try {
    await p;
  } catch (e) {
    if (e instanceof RequestError) return { status: e.status, code: e.code, detail: e.detail };
    throw e;
  }
  throw new Error("the door answered");
}

/** A store whose claims after the first `keep` lose, as if another writer held the tip. */
function losingAfter(door: MemoryDoor, keep: number): DoorStore & { door: MemoryDoor } {
  let calls = 0;
  return {
    door,
    head: () => door.head(),
    turn: (h, d) => door.turn(h, d),
    entries: (p) => door.entries(p),
    claim: (tip, page, turn) => (++calls > keep ? false : door.claim(tip, page, turn)),
  };
}

describe("door commit edge cases", () => {
  test("the same request sent twice lands once, and both answers hold the same entries", async () => {
    const door = new MemoryDoor(testKinds);
    const r = req(1, [create("a"), create("b")]);
    const first = await send(door, r);
    const again = await send(door, r);
    expect(door.log.length).toBe(2);
    expect(again).toEqual(first);
    expect(first.entries.map((e) => e.seq)).toEqual([1, 2]);
  });

  test.each<[string, (door: MemoryDoor) => Promise<unknown>, number, string, Record<string, unknown>?]>([
    ["request 3 after request 1", async (d) => (await send(d, req(1, [create("a")])), send(d, req(3, [create("b")]))), 409, "out_of_order", { last: 1 }],
    ["a first request numbered 2", (d) => send(d, req(2, [create("a")])), 409, "out_of_order", { last: 0 }],
    ["the same number with another body", async (d) => (await send(d, req(1, [create("a")])), send(d, req(1, [create("b")]))), 409, "request_reused"],
    ["a device id of another person", async (d) => (await send(d, req(1, [create("a")])), send(d, req(2, [create("b")]), { uid: "u2", role: "owner" })), 403, "device"],
    ["a deleted shelf", (d) => ((d.deleted = true), send(d, req(1, [create("a")]))), 410, "shelf_deleted"],
    ["no mutation", (d) => send(d, req(1, [])), 400, "shape"],
    ["201 mutations", (d) => send(d, req(1, Array.from({ length: 201 }, (_, i) => create(`n${i}`)))), 400, "shape"],
    ["a group not starting at 0", (d) => send(d, req(1, [create("a", "x"), { ...create("b"), atomic: { id: "g", index: 1, of: 2 } }])), 400, "atomic"],
    [
      "a group cut short",
      (d) => send(d, req(1, [{ ...create("a"), atomic: { id: "g", index: 0, of: 2 } }, create("b")])),
      400,
      "atomic",
    ],
    [
      "a group id used twice",
      (d) => send(d, req(1, [{ ...create("a"), atomic: { id: "g", index: 0, of: 1 } }, { ...create("b"), atomic: { id: "g", index: 0, of: 1 } }])),
      400,
      "atomic",
    ],
    ["a group of 91", (d) => send(d, req(1, [{ ...create("a"), atomic: { id: "g", index: 0, of: 91 } }])), 400, "atomic"],
  ])("%s", async (_name, act, status, code, detail) => {
    const door = new MemoryDoor(testKinds);
    const got = await refusal(act(door));
    expect([got.status, got.code]).toEqual([status, code]);
    if (detail !== undefined) expect(got.detail).toMatchObject(detail);
  });

  test.each([
    [5, true],
    [6, false],
  ])("%i lost claims: lands %s", async (lost, lands) => {
    const door = new MemoryDoor(testKinds);
    door.loseClaims = lost;
    const r = req(1, [create("a")]);
    if (lands) {
      expect((await send(door, r)).entries.length).toBe(1);
    } else {
      const got = await refusal(send(door, r));
      expect(got).toEqual({ status: 503, code: "busy", detail: { retryAfterMs: 500 } });
      expect(door.log.length).toBe(0);
    }
  });

  test("150 mutations of 250,000 bytes land in three pages; an alone entry stands in a page of its own", async () => {
    const door = new MemoryDoor(testKinds);
    const body = "x".repeat(1_560);
    const ms = Array.from({ length: 150 }, (_, i) => create(`n${i}`, body));
    const answer = await send(door, req(1, ms));
    const weight = answer.entries.reduce((s, e) => s + JSON.stringify(e).length, 0);
    expect(weight).toBeGreaterThan(240_000);
    expect(door.turns.get("d1")?.s.length).toBe(3);

    const alone = pagesOf([entry(1), { ...entry(2), alone: true }, entry(3), entry(4)]);
    expect(alone.map((p) => p.map((e) => e.seq))).toEqual([[1], [2], [3, 4]]);
  });

  test("a partial landing then a failure answers {landed, at}, and the resend lands the rest once", async () => {
    const door = new MemoryDoor(testKinds);
    const body = "y".repeat(1_560);
    const r = req(1, Array.from({ length: 120 }, (_, i) => create(`p${i}`, body)));
    const got = await refusal(send(losingAfter(door, 1), r));
    expect(got.code).toBe("busy");
    expect(got.detail.landed).toBeGreaterThan(0);
    expect(got.detail.at).toEqual([[1, got.detail.landed]]);
    const answer = await send(door, r);
    expect(answer.entries.map((e) => e.seq)).toEqual(Array.from({ length: 120 }, (_, i) => i + 1));
    expect(new Set(door.log.map((e) => e.mutation.id)).size).toBe(120);
  });

  test("a resumed landing passes the request's own moves: a prev base and a guard after a landed page land as in one pass", async () => {
    const ms = (): Mutation[] => [
      mutation("do", { steps: [{ op: "create", id: "h", values: { v: 0 }, texts: { body: "one" } }, { op: "alone" }] }, { id: "h1" }),
      mutation("set", { id: "h", values: { v: 1 } }, { id: "h2", base: { prev: true, from: 0 } }),
      mutation("guarded", { guard: { id: "h", rev: 0 }, values: { v: 2 } }, { id: "h3" }),
    ];
    const clean = new MemoryDoor(testKinds);
    const whole = await send(clean, req(1, ms()));
    expect(whole.entries.map((e) => e.refused)).toEqual([undefined, undefined, undefined]);
    const rough = new MemoryDoor(testKinds);
    expect((await refusal(send(losingAfter(rough, 1), req(1, ms())))).detail).toMatchObject({ landed: 1, at: [[1, 1]] });
    const resumed = await send(rough, req(1, ms()));
    expect(resumed).toEqual(whole);
    expect(rough.dump()).toBe(clean.dump());
  });

  test("entries no longer held come back as gone, with their refusal or as landed", async () => {
    const door = new MemoryDoor(testKinds);
    const r = req(1, [create("a"), mutation("do", { steps: [{ op: "refuse", reason: "nope" }] }), create("c")]);
    await send(door, r);
    door.floor = 2;
    const answer = await send(door, r);
    expect(answer.entries.map((e) => e.seq)).toEqual([3]);
    expect(answer.gone).toEqual([
      { id: r.mutations[0]?.id, seq: 1, landed: true },
      { id: r.mutations[1]?.id, seq: 2, refused: "nope" },
    ]);
    expect(door.turns.get("d1")?.u).toBe(uidTag(owner.uid));
  });

  test("the log's time never goes back", async () => {
    const door = new MemoryDoor(testKinds);
    door.at = DOOR_TIME + 5_000;
    const answer = await send(door, req(1, [create("a")]));
    expect(answer.entries[0]?.at).toBe(DOOR_TIME + 5_000);
  });

  test("an offline shelf's door answers {n, entries, w: 0} or the request error's body", async () => {
    const door = new MemoryDoor(testKinds);
    const ok = await offlineDoor(() => send(door, req(1, [create("a")])));
    expect(ok.status).toBe(200);
    expect(ok.body).toMatchObject({ n: 1, w: 0 });
    const bad = await offlineDoor(() => send(door, req(3, [create("b")])));
    expect(bad).toEqual({ status: 409, body: { code: "out_of_order", detail: { last: 1 }, last: 1 } });
  });
});

function entry(seq: number): Entry {
  return { seq, at: 1, device: "d", uid: "u", mutation: { id: `m${seq}`, name: "create" }, touched: [] };
}

describe("door commit properties", () => {
  // Requests of creates, edits and sets over a few notes, landed cleanly in one store and in
  // another under lost claims, small pages and repeated deliveries: both logs and rows agree.
  const steps = fc.array(
    fc.record({ id: fc.constantFrom("a", "b", "c"), op: fc.constantFrom("create", "set", "remove"), v: fc.integer({ min: 0, max: 9 }) }),
    { minLength: 1, maxLength: 30 },
  );
  test("lost claims, partial landings and duplicates give the log and rows of one clean commit", async () => {
    await fc.assert(
      fc.asyncProperty(fc.array(steps, { minLength: 1, maxLength: 4 }), fc.integer({ min: 0, max: 3 }), async (requests, keep) => {
        const clean = new MemoryDoor(testKinds);
        const rough = new MemoryDoor(testKinds);
        let n = 0;
        for (const list of requests) {
          n++;
          const ms = list.map((s, i) =>
            mutation("do", { steps: [s.op === "create" ? { op: "create", id: s.id, values: { v: s.v } } : s.op === "set" ? { op: "set", id: s.id, values: { v: s.v } } : { op: "remove", id: s.id }] }, { id: `r${n}.${i}`, atomic: undefined }),
          );
          const r = req(n, ms);
          const a = await settle(send(clean, r));
          await settle(send(losingAfter(rough, keep), r));
          const b = await settle(send(rough, r));
          const c = await settle(send(rough, r));
          expect(b).toEqual(a);
          expect(c).toEqual(a);
        }
        expect(rough.dump()).toBe(clean.dump());
      }),
      { numRuns: 60 },
    );
  }, 60_000);
});

async function settle(p: Promise<unknown>): Promise<unknown> {
  try {
    return await p;
  } catch (e) {
    if (e instanceof RequestError) return { status: e.status, code: e.code };
    throw e;
  }
}


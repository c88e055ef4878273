import { describe, expect, test } from "vitest";
import type { Meta, Out, Pend } from "../disk/contract";
import type { Mutation } from "../model";
import type { DeviceEngine } from "./device";
import { landedSeqs, type SendResult } from "./requests";
import { dumpOf, LocalDoor, scripted, syncEngine, type Scripted } from "./sync.test-support";

async function withChanges(count: number): Promise<{ engine: DeviceEngine; net: ReturnType<typeof scripted>; door: LocalDoor; out: Out }> {
  const door = new LocalDoor();
  const net = scripted(door.transport());
  const { engine } = await syncEngine(net);
  await engine.pull();
  for (let i = 1; i <= count; i++) await engine.mutate("create", { id: "n" + i, values: { i } });
  const out = (await engine.build()) as Out;
  return { engine, net, door, out };
}

const meta = (e: DeviceEngine): Meta & { split?: number } => ({ ...e.meta, split: e.disk.mem.meta?.get("split") as number | undefined });
const states = (e: DeviceEngine): string[] => e.pending().map((p) => p.state);
const reasons = (e: DeviceEngine): (string | undefined)[] => e.refused().map((p) => p.reason);
const mids = (out: Out): string[] => (JSON.parse(out.body) as { mutations: Mutation[] }).mutations.map((m) => m.id);

interface Case {
  name: string;
  changes: number;
  answer: (out: Out) => Scripted;
  result: SendResult;
  states: string[];
  refused?: (string | undefined)[];
  nextN: number;
  split?: number;
  out?: boolean;
}

const err = (status: number, code: string, detail: Record<string, unknown> = {}): Scripted => ({ status, body: { code, detail, ...detail } });

const cases: Case[] = [
  { name: "a whole answer settles and drains every change", changes: 3, answer: () => (b) => new LocalDoorProxy().pass(b), result: "done", states: [], nextN: 2 },
  { name: "409 needs_base naming the second change sends the same number with its base moved on", changes: 2, answer: (o) => err(409, "needs_base", { mutation: mids(o)[1] }), result: "rebuilt", states: ["unsent", "unsent"], nextN: 1 },
  { name: "413 on one change keeps it refused too_large", changes: 1, answer: () => err(413, "too_large"), result: "rebuilt", states: [], refused: ["too_large"], nextN: 1 },
  { name: "413 on four changes halves the next request", changes: 4, answer: () => err(413, "too_large"), result: "rebuilt", states: ["unsent", "unsent", "unsent", "unsent"], nextN: 1, split: 2 },
  { name: "storage_full with two of five landed marks those done", changes: 5, answer: () => err(409, "storage_full", { used: 9, limit: 9, landed: 2, at: [[1, 2]] }), result: "full", states: ["done", "done", "unsent", "unsent", "unsent"], nextN: 2 },
  { name: "400 naming no change among four halves the next request", changes: 4, answer: () => err(400, "shape"), result: "rebuilt", states: ["unsent", "unsent", "unsent", "unsent"], nextN: 1, split: 2 },
  { name: "400 naming a change keeps it refused with the code", changes: 3, answer: (o) => err(400, "bad_thing", { mutation: mids(o)[2] }), result: "rebuilt", states: ["unsent", "unsent"], refused: ["bad_thing"], nextN: 1 },
  { name: "409 out_of_order takes the door's last number", changes: 1, answer: () => err(409, "out_of_order", { last: 7 }), result: "rebuilt", states: ["unsent"], nextN: 8 },
  { name: "409 out_of_order whose last is not a whole number changes nothing", changes: 1, answer: () => err(409, "out_of_order", { last: "7" }), result: "retry", states: ["sent"], nextN: 2, out: true },
  { name: "503 leaves the request out", changes: 2, answer: () => err(503, "busy"), result: "retry", states: ["sent", "sent"], nextN: 2, out: true },
  { name: "a network failure leaves the request out", changes: 1, answer: () => new Error("offline"), result: "retry", states: ["sent"], nextN: 2, out: true },
  { name: "401 holds", changes: 1, answer: () => err(401, "session"), result: "hold", states: ["sent"], nextN: 2, out: true },
  { name: "409 upload_missing retries", changes: 1, answer: () => err(409, "upload_missing", { digests: ["x"] }), result: "retry", states: ["sent"], nextN: 2, out: true },
];

// The whole-answer row hands the body to the door beneath: a stand-in set per test.
class LocalDoorProxy {
  static current: LocalDoor | undefined;
  pass(body: string): Promise<{ status: number; body: Record<string, unknown> }> {
    return (LocalDoorProxy.current as LocalDoor).transport().commit(body);
  }
}

describe("send: each status and code moves the queue on", () => {
  test.each(cases)("$name", async (c) => {
    const { engine, door, out } = await withChanges(c.changes);
    LocalDoorProxy.current = door;
    const net = engine.net as ReturnType<typeof scripted>;
    net.script.push(c.answer(out));
    expect(await engine.send(out)).toBe(c.result);
    expect(states(engine)).toEqual(c.states);
    expect(reasons(engine)).toEqual(c.refused ?? []);
    expect(meta(engine).nextN).toBe(c.nextN);
    expect(meta(engine).split).toBe(c.split);
    expect(engine.out !== undefined).toBe(c.out === true);
  });

  test("a needs_base stop sends next the same number with that change's base moved on, and it lands", async () => {
    const { engine, door, out } = await withChanges(2);
    await engine.send(out).then(() => undefined);
    // Another device moved n2 meanwhile; this device's set over it names the acked row.
    await engine.mutate("set", { id: "n2", values: { color: "red" } });
    const set = (await engine.build()) as Out;
    (engine.net as ReturnType<typeof scripted>).script.push(err(409, "needs_base", { mutation: mids(set)[0] }));
    expect(await engine.send(set)).toBe("rebuilt");
    const again = (await engine.build()) as Out;
    expect(again.n).toBe(set.n);
    expect((JSON.parse(again.body) as { mutations: Mutation[] }).mutations[0]?.base).toEqual({ lost: true });
    expect(await engine.push()).toBe("done");
    await engine.pull();
    expect(dumpOf(engine)).toBe(door.rows());
  });

  test("an answer to a request rebuilt meanwhile under the same number changes nothing", async () => {
    const { engine, out } = await withChanges(2);
    const net = engine.net as ReturnType<typeof scripted>;
    net.script.push(err(409, "needs_base", { mutation: mids(out)[0] }));
    await engine.send(out);
    const rebuilt = (await engine.build()) as Out;
    expect(rebuilt.n).toBe(out.n);
    expect(rebuilt.body).not.toBe(out.body);
    net.script.push(err(413, "too_large"));
    expect(await engine.send(out)).toBe("rebuilt");
    expect(engine.out).toEqual(rebuilt);
    expect(engine.refused()).toEqual([]);
  });

  test("403 device mints a new device id: every change not done goes again under it from number 1", async () => {
    const { engine, out } = await withChanges(2);
    const before = engine.device;
    (engine.net as ReturnType<typeof scripted>).script.push(err(403, "device"));
    expect(await engine.send(out)).toBe("rebuilt");
    expect(engine.device).not.toBe(before);
    expect(engine.meta.nextN).toBe(1);
    expect(engine.pending().map((p: Pend) => p.mid)).toEqual(engine.pending().map((p) => engine.device + "." + p.k));
    expect(await engine.push()).toBe("done");
    expect(engine.pending()).toEqual([]);
  });
});

describe("an answer that names no fate for a change", () => {
  const dropFirst = (door: LocalDoor) => async (body: string) => {
    const got = await door.transport().commit(body);
    const entries = (got.body.entries as { mutation?: { id: string } }[]).slice(1);
    return { status: 200, body: { ...got.body, entries, lean: undefined } };
  };

  test.each([
    ["with its entry in the log: it leaves as seen", true],
    ["with no entry anywhere: kept refused landed_unseen with its words", false],
  ])("%s", async (_name, inLog) => {
    const { engine, door, out } = await withChanges(2);
    const net = engine.net as ReturnType<typeof scripted>;
    if (inLog) for (let i = 0; i < 3; i++) net.script.push(dropFirst(door));
    else {
      // The door never ran the first change: its answer can only be about the second.
      const fake = (): Scripted => (body: string) => {
        const sent = JSON.parse(body) as { mutations: Mutation[] };
        return { status: 200, body: { n: out.n, entries: [{ seq: 1, at: 1, device: engine.device, uid: "u1", mutation: { id: sent.mutations[1]?.id, name: "create" }, touched: [] }] } };
      };
      for (let i = 0; i < 3; i++) net.script.push(fake());
    }
    let seen = 0;
    engine.onQueue = () => void seen++;
    await expect(engine.send(out)).rejects.toThrow("the answer to request 1 has no entry for " + mids(out)[0]);
    expect(engine.answerFault()).toMatchObject({ n: 1, mids: [mids(out)[0]] });
    await expect(engine.send(out)).rejects.toThrow("has no entry for");
    expect(await engine.send(out)).toBe("done");
    expect(seen).toBeGreaterThan(0);
    expect(engine.answerFault()).toBeUndefined();
    expect(engine.out).toBeUndefined();
    if (inLog) {
      expect(engine.pending()).toEqual([]);
      expect(engine.refused()).toEqual([]);
    } else {
      expect(engine.refused().map((p) => [p.args.id, p.reason])).toEqual([["n1", "landed_unseen"]]);
    }
  });
});

describe("landedSeqs", () => {
  test.each([
    ["two landed at one page", { landed: 2, at: [[4, 5]] }, 3, [4, 5]],
    ["pages apart", { landed: 3, at: [[4, 4], [9, 10]] }, 5, [4, 9, 10]],
    ["more than the request", { landed: 4, at: [[1, 4]] }, 3, undefined],
    ["a count the pages do not hold", { landed: 2, at: [[1, 3]] }, 5, undefined],
    ["a reversed page", { landed: 1, at: [[3, 2]] }, 5, undefined],
    ["a seq that is not whole", { landed: 1, at: [[1.5, 1.5]] }, 5, undefined],
    ["none landed", { landed: 0, at: [] }, 5, undefined],
    ["a text count", { landed: "2", at: [[1, 2]] }, 5, undefined],
  ])("%s", (_name, detail, count, want) => {
    expect(landedSeqs(detail, count)).toEqual(want);
  });
});

import fc from "fast-check";
import { describe, expect, test } from "vitest";
import { newId } from "../../ids";
import type { Pend } from "../disk/contract";
import { structuredCopy, type Entry } from "../model";
import { mergeText } from "../textMerge";
import { Batch } from "./batch";
import type { DeviceEngine } from "./device";
import { drainOnce, landApplied, refetchOf } from "./drain";
import { dumpOf, LocalDoor, scripted, syncEngine } from "./sync.test-support";

type Op = { t: "create"; id: string; words: string } | { t: "save"; id: string; words: string } | { t: "set"; id: string; v: number } | { t: "remove"; id: string } | { t: "group"; a: string; b: string } | { t: "push" };

const id = fc.constantFrom("a", "b", "c", "d");
const words = fc.constantFrom("", "one\ntwo\n", "x".repeat(300), "é\u0000z", "__proto__\n");
const op: fc.Arbitrary<Op> = fc.oneof(
  fc.record({ t: fc.constant("create" as const), id, words }),
  fc.record({ t: fc.constant("save" as const), id, words }),
  fc.record({ t: fc.constant("set" as const), id, v: fc.integer({ min: 0, max: 5 }) }),
  fc.record({ t: fc.constant("remove" as const), id }),
  fc.record({ t: fc.constant("group" as const), a: id, b: id }),
  fc.constant<Op>({ t: "push" }),
);

/** A log made by a writer engine through the door: real entries, with texts, groups and removals. */
async function logOf(ops: readonly Op[]): Promise<LocalDoor> {
  const door = new LocalDoor();
  const { engine } = await syncEngine(door.transport(), undefined, "shelf", undefined, newId);
  await engine.pull();
  for (const o of ops) {
    if (o.t === "create") await engine.mutate("create", { id: o.id, texts: { body: o.words } });
    else if (o.t === "save") await engine.saveText("note", o.id, "body", o.words);
    else if (o.t === "set") await engine.mutate("set", { id: o.id, values: { v: o.v } });
    else if (o.t === "remove") await engine.mutate("remove", { id: o.id });
    else if (o.t === "group") await engine.mutateGroup([{ name: "create", args: { id: o.a + "g" } }, { name: "set", args: { id: o.b, values: { g: 1 } } }]);
    else await engine.push();
  }
  await engine.push();
  return door;
}

/** The inbox as a reader receives it: some texts served lite (words left out), a later entry held back. */
function inboxOf(log: readonly Entry[], lite: readonly number[], gapAt: number | undefined): Entry[] {
  const out = log.map((e) => structuredCopy(e));
  for (const i of lite) {
    const entry = out[i % Math.max(1, out.length)];
    for (const t of entry?.touched ?? []) for (const f of Object.keys(t.text ?? {})) delete (t.text?.[f] as { edits?: unknown }).edits;
  }
  if (gapAt !== undefined && out.length > 2) out.splice(1 + (gapAt % (out.length - 1)), 1);
  return out;
}

async function drainEach(engine: DeviceEngine, entries: readonly Entry[]): Promise<void> {
  await engine.run(async () => {
    await engine.catchUp();
    const b = new Batch(engine.disk);
    for (const e of entries) b.put("inbox", e.seq, e);
    const { applied } = drainOnce(engine, b, false);
    await landApplied(engine, b, applied);
  });
}

describe("the drain", () => {
  test("a random inbox drained as one run or an entry at a time leaves the same disk", async () => {
    await fc.assert(
      fc.asyncProperty(fc.array(op, { minLength: 1, maxLength: 30 }), fc.array(fc.nat(40), { maxLength: 3 }), fc.option(fc.nat(40), { nil: undefined }), async (ops, lite, gap) => {
        const door = await logOf(ops);
        const inbox = inboxOf(door.door.log, lite, gap);
        const one = (await syncEngine(door.transport(), undefined, "shelf", undefined, newId)).engine;
        const each = (await syncEngine(door.transport(), undefined, "shelf", undefined, newId)).engine;
        await one.receive(inbox);
        await drainEach(each, inbox);
        expect(dumpOf(one)).toBe(dumpOf(each));
        expect(one.meta.cursor).toBe(each.meta.cursor);
        expect(refetchOf(one).sort()).toEqual(refetchOf(each).sort());
        // Owed rows fetched whole and the log read on: both end with the door's rows.
        for (const e of [one, each]) {
          await e.refetch();
          await e.pull();
          expect(dumpOf(e)).toBe(door.rows());
        }
      }),
      { numRuns: 60 },
    );
  }, 120_000);

  test("an unsent save typed over a change the door merged is rebased onto the acked words as mergeText does", async () => {
    const line = fc.constantFrom("alpha", "beta", "gamma", "delta", "");
    const body = fc.array(line, { minLength: 3, maxLength: 5 }).map((l) => l.join("\n") + "\n");
    await fc.assert(
      fc.asyncProperty(body, body, body, body, async (start, mineA, theirs, nextA) => {
        // A first save that changes nothing makes no change for the second to be typed over.
        fc.pre(mineA !== start);
        const door = new LocalDoor();
        const a = (await syncEngine(scripted(door.transport()), undefined, "shelf", undefined, newId)).engine;
        const b = (await syncEngine(door.transport(), undefined, "shelf", undefined, newId)).engine;
        await a.pull();
        await a.mutate("create", { id: "n", texts: { body: start } });
        await a.push();
        await b.pull();
        await a.saveText("note", "n", "body", mineA);
        const out = await a.build();
        await b.saveText("note", "n", "body", theirs);
        await b.push();
        // A types again while its first save is out; the door lands that first save over B's.
        await a.saveText("note", "n", "body", nextA, { sitting: "second" });
        if (out !== undefined) await a.send(out);
        await a.pull();
        const acked = (await a.ackedText("note", "n", "body")) as string;
        const waiting = a.pending().filter((p: Pend) => p.state === "unsent" && p.text !== undefined);
        for (const p of waiting) {
          const t = p.text as NonNullable<Pend["text"]>;
          if ("text" in t.base) {
            // Overlap: kept over its own base words, for the door to merge and keep as a version.
            expect(mergeText(t.baseText, t.mine, acked).overlap || t.baseText !== acked).toBe(true);
          } else {
            // On the acked words: what the merge of the two sittings over them gives (nextA itself when the door kept mineA).
            expect(t.baseText).toBe(acked);
            expect(t.mine).toBe(mergeText(mineA, nextA, acked).content);
          }
        }
        expect(await a.push()).toBe("done");
        await a.pull();
        await b.pull();
        expect(dumpOf(a)).toBe(door.rows());
        expect(dumpOf(b)).toBe(door.rows());
      }),
      { numRuns: 40 },
    );
  }, 120_000);
});

// The person's marks in two tabs of one profile (fake-indexeddb, no channel between them, so
// each hears the other only when its write finds the disk moved): marks of one key written in
// the same millisecond by both are both kept, the later dated after the earlier.

import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { describe, expect, test } from "vitest";

import { noTransport } from "../../../shared/src/engine/device/engine.test-support";
import type { RankedMark } from "../../../shared/src/marks/marks";
import { marksApp } from "../../../shared/src/marksApp/app";
import { IdbDisks } from "../../lib/engine/idb/idbDisks";
import { ShelfDevice } from "../../lib/engine/shelfDevice";
import { personMarksOn, personShelfOf } from "./personMarks";

const T0 = 1_800_000_000_000;
const NOTE = "0000000000000000000000N001";
const mark = (operationId: string, rank: number | null): RankedMark => ({ family: "bookmark", shelfId: "S1", kind: "note", id: NOTE, at: T0, rank, operationId });

describe("the person's marks in two tabs", () => {
  test("two bookmarks of one note in one millisecond from two tabs are both kept, the later winning", async () => {
    const base = new IDBFactory();
    const tab = () => ShelfDevice.open(personShelfOf("u1"), "tg-engine:u1:" + personShelfOf("u1"), { app: marksApp, net: noTransport, disks: new IdbDisks({ factory: base, channel: undefined }) });
    const a = await tab();
    const b = await tab();
    const inA = await personMarksOn(a, "u1");
    const inB = await personMarksOn(b, "u1");
    try {
      expect(await inA.marks.write({ queue: { append: [mark("op-a", 1024)] } })).toHaveLength(1);
      // Tab b has not heard of tab a's mark: its write finds the disk moved, catches up, and
      // dates its own mark after the one it now holds instead of losing to it.
      const written = await inB.marks.write({ queue: { append: [mark("op-b", null)] } });
      expect(written).toHaveLength(1);
      expect(written[0]?.at).toBeGreaterThan(T0);
      expect(b.engine.refused()).toEqual([]);
      expect(b.engine.pending().map((p) => (p.args as { mark: RankedMark }).mark.operationId)).toEqual(["op-a", "op-b"]);
      await inB.marks.refresh();
      const held = inB.marks.view("S1").marks.find((m) => m.family === "bookmark") as RankedMark | undefined;
      expect([held?.operationId, held?.rank]).toEqual(["op-b", null]);
    } finally {
      inA.stop();
      inB.stop();
      a.close();
      b.close();
    }
  });
});

// The person's marks reader and writer beside their floors, taking turns in one run:
// (a) starting over 5,000 marks in 50 shelves and building every shelf's view, beside reading
// the same rows with `markOfRow` in a loop; (b) 100 visits written one by one through the
// writer, beside 100 plain `mark.set` gestures on the engine.

import { bench, describe } from "vitest";
import { MemoryDevice } from "../engine/disk/memory";
import { ackRows, engineOn } from "../engine/device/engine.test-support";
import { marksApp } from "../marksApp/app";
import { markOfRow, markRowOf, type Mark } from "./marks";
import { PersonMarks, personMarksActor, type MarksReducer } from "./personMarks";

const T0 = 1_800_000_000_000;
const SHELVES = 50;
const MARKS = 5_000;
const actor = personMarksActor("p1");
const acceptAll: MarksReducer = (state, _held, request) => {
  const accepted = [...(request.queue?.append ?? [])];
  return { state: { ...state, pending: [...state.pending, ...accepted] }, accepted };
};

const rows = Array.from({ length: MARKS }, (_, i) => {
  const mark: Mark = { family: i % 3 === 0 ? "open" : "bookmark", shelfId: "S" + (i % SHELVES), kind: "note", id: "n" + i, at: T0 + i, rank: i, operationId: "o" + i } as Mark;
  const r = markRowOf(mark);
  return { row: { kind: r.kind, id: r.id, values: r.values, mrev: 1, texts: {} } };
});
const readDevice = new MemoryDevice();
const { engine: readEngine, disk } = await engineOn(readDevice, "USER#p1", marksApp, { actor });
ackRows(disk, rows);
await readEngine.setActor(actor);

describe("reading 5,000 marks in 50 shelves", () => {
  bench(
    "PersonMarks start and every shelf's view",
    async () => {
      const marks = new PersonMarks(readEngine, actor, { reducer: acceptAll });
      await marks.start();
      for (let s = 0; s < SHELVES; s++) marks.view("S" + s);
      marks.stop();
    },
    { iterations: 30 },
  );
  bench(
    "reference: markOfRow over the same rows",
    () => {
      const byShelf = new Map<string, Mark[]>();
      for (const { row } of rows) {
        const mark = markOfRow(row);
        if (mark === null || mark.family === "setting") continue;
        const list = byShelf.get(mark.shelfId);
        if (list === undefined) byShelf.set(mark.shelfId, [mark]);
        else list.push(mark);
      }
    },
    { iterations: 30 },
  );
});

const visit = (i: number): Mark => ({ family: "open", shelfId: "S1", kind: "note", id: "n" + i, at: T0 + i });

describe("100 visits written one by one", () => {
  bench(
    "PersonMarks.write",
    async () => {
      const { engine } = await engineOn(new MemoryDevice(), "USER#p1", marksApp, { actor });
      const marks = new PersonMarks(engine, actor, { reducer: acceptAll });
      await marks.start();
      for (let i = 0; i < 100; i++) await marks.write({ queue: { append: [visit(i)] } });
      await marks.idle();
      marks.stop();
    },
    { iterations: 10 },
  );
  bench(
    "reference: engine mutate(\"mark.set\")",
    async () => {
      const { engine } = await engineOn(new MemoryDevice(), "USER#p1", marksApp, { actor });
      for (let i = 0; i < 100; i++) await engine.mutate("mark.set", { mark: visit(i) as unknown as Record<string, never> });
    },
    { iterations: 10 },
  );
});

import { afterEach, describe, expect, it, vi } from "vitest";
import { engineOn, MemoryDevice } from "../engine/device/engine.test-support";
import { ChangesMoved, type DeviceEngine } from "../engine/device/index";
import { marksApp } from "../marksApp/app";
import { markKey, type Mark, type RankedMark } from "./marks";
import { MARKS_CLOSED, PersonMarks, personMarksActor, type MarksReducer, type MarksState } from "./personMarks";

const T0 = 1_800_000_000_000;

/** Accepts every append as given and keeps refusals until dismissed. */
const acceptAll: MarksReducer = (state, _held, request) => {
  const accepted = [...(request.queue?.append ?? [])];
  const dismiss = new Set(request.queue?.dismissRankedRefusals ?? []);
  const next: MarksState = {
    pending: [...state.pending, ...accepted],
    rankedRefusals: state.rankedRefusals.filter((r) => !dismiss.has(r.mark.operationId)),
    rankedOwnership: state.rankedOwnership,
  };
  return { state: next, accepted };
};

const open = (id: string, at = T0): Mark => ({ family: "open", shelfId: "S1", kind: "note", id, at });
const bookmark = (id: string, op: string, at = T0): RankedMark => ({ family: "bookmark", shelfId: "S1", kind: "note", id, at, rank: 1024, operationId: op });

async function setup(options: { onRefusedOperations?: (shelfId: string, ids: readonly string[]) => void } = {}): Promise<{ engine: DeviceEngine; marks: PersonMarks }> {
  const device = new MemoryDevice();
  const actor = personMarksActor("p1");
  const { engine } = await engineOn(device, "USER#p1", marksApp, { actor });
  const marks = new PersonMarks(engine, actor, { reducer: acceptAll, ...options });
  await marks.start();
  return { engine, marks };
}

afterEach(() => vi.restoreAllMocks());

describe("PersonMarks", () => {
  it("reads marks by shelf with the settings apart, and keeps a view until the next change", async () => {
    const { marks } = await setup();
    await marks.write({ queue: { append: [open("n1"), { family: "setting", name: "recentCount", at: T0, value: 9 }, { family: "open", shelfId: "S2", kind: "note", id: "n2", at: T0 }] } });
    await marks.idle();
    const view = marks.view("S1");
    expect(view.marks.map((m) => (m as { id: string }).id)).toEqual(["n1"]);
    expect(view.settings).toMatchObject([{ name: "recentCount", value: 9 }]);
    expect(marks.view("S1")).toBe(view);
    await marks.write({ queue: { append: [open("n3")] } });
    await marks.idle();
    expect(marks.view("S1")).not.toBe(view);
    expect(marks.view("S1").marks).toHaveLength(2);
  });

  it("raises each written mark past the newest seen", async () => {
    const { marks } = await setup();
    const [first] = await marks.write({ queue: { append: [open("n1", T0 + 50_000)] } });
    await marks.idle();
    const [second] = await marks.write({ queue: { append: [open("n2", T0)] } });
    expect(first?.at).toBe(T0 + 50_000);
    expect(second?.at).toBe(T0 + 50_001);
    expect(marks.newestAt).toBe(T0 + 50_001);
  });

  it("queues several ranked marks as one group of lone members", async () => {
    const { engine, marks } = await setup();
    const applied = await marks.write({ queue: { append: [bookmark("n1", "o1"), bookmark("n2", "o2"), bookmark("n3", "o3")] } });
    expect(applied).toHaveLength(3);
    const queued = engine.pending().filter((p) => p.name === "mark.set");
    expect(queued).toHaveLength(3);
    expect(queued.map((p) => p.atomic)).toEqual([undefined, undefined, undefined]);
    await marks.idle();
    expect(marks.pendingMarks().map((m) => (m as RankedMark).operationId)).toEqual(["o1", "o2", "o3"]);
  });

  it("retires older unsent opens of the key, and queues without retiring after the opens keep moving", async () => {
    const { engine, marks } = await setup();
    await marks.write({ queue: { append: [open("n1")] } });
    await marks.write({ queue: { append: [open("n1")] } });
    expect(engine.pending().filter((p) => p.name === "mark.set")).toHaveLength(1);

    const mutate = engine.mutate.bind(engine);
    let moved = 0;
    vi.spyOn(engine, "mutate").mockImplementation((name, args, stamps, options) => {
      if (options?.retire !== undefined) {
        moved++;
        return Promise.reject(new ChangesMoved(options.retire));
      }
      return mutate(name, args, stamps, options);
    });
    expect(await marks.write({ queue: { append: [open("n1")] } })).toHaveLength(1);
    expect(moved).toBe(3);
    expect(engine.pending().filter((p) => p.name === "mark.set")).toHaveLength(2);
  });

  it("shows kept refusals as ranked refusals, dismisses the rest, and tells the undo hook once", async () => {
    const told: [string, readonly string[]][] = [];
    const { engine, marks } = await setup({ onRefusedOperations: (shelfId, ids) => told.push([shelfId, ids]) });
    await marks.write({ queue: { append: [bookmark("n1", "o1")] } });
    await marks.write({ queue: { append: [bookmark("n2", "o2")] } });
    await marks.write({ queue: { append: [open("n3")] } });
    const ks = engine.pending().map((p) => p.k);
    await engine.refuseLocally(ks[0] as number, "changed");
    await engine.refuseLocally(ks[1] as number, "gone");
    await engine.refuseLocally(ks[2] as number, "superseded");
    await marks.idle();
    await marks.write({});
    expect(marks.rankedRefusals()).toMatchObject([{ mark: { operationId: "o1" }, reason: "changed" }]);
    expect(engine.refused().map((p) => p.k)).toEqual([ks[0]]);
    expect(told).toEqual([["S1", ["o1"]]]);

    await marks.write({ queue: { dismissRankedRefusals: ["o1"] } });
    expect(engine.refused()).toEqual([]);
    expect(told).toHaveLength(1);
  });

  it("logs a failed read and a throwing listener, and runs the next step", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const { engine, marks } = await setup();
    marks.listen(() => {
      throw new Error("boom");
    });
    const rows = vi.spyOn(engine, "rows").mockRejectedValueOnce(new Error("disk gone"));
    await marks.write({ queue: { append: [open("n1")] } });
    await marks.idle();
    expect(errors.mock.calls.map((c) => c[0])).toContain("[marks] the person's marks could not be read");
    rows.mockRestore();
    await marks.write({ queue: { append: [open("n2")] } });
    await marks.idle();
    expect(errors.mock.calls.map((c) => c[0])).toContain("[marks] listener failed");
    expect(marks.view("S1").marks.map(markKey).sort()).toEqual(["open:S1:note:n1", "open:S1:note:n2"]);
  });

  it("refuses at the press a mark whose key passes the row id's size, and queues nothing to send", async () => {
    const { engine } = await setup();
    const out = await engine.mutate("mark.set", { mark: { ...bookmark("\u{1F600}".repeat(128), "o1") } as unknown as Record<string, never> });
    expect(out).toMatchObject({ status: "refused", reason: "invalid" });
    expect(engine.owed()).toEqual([]);
  });

  it("refuses to write once stopped", async () => {
    const { marks } = await setup();
    marks.stop();
    await expect(marks.write({ queue: { append: [open("n1")] } })).rejects.toThrow(MARKS_CLOSED);
  });
});

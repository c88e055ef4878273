import { describe, expect, it } from "vitest";
import { patterned } from "./fakeShell.test-support";
import { type SharedBuffers, SharedRoad } from "./shared";
import { Method } from "./roadFrames";

const CAPS = [12_582_912, 8_388_608, 262_144, 262_144, 262_144, 262_144];

// The extension and the shell together, for pings: a slot rung while in use is a fault.
class FakeBuffers implements SharedBuffers {
  readonly slots = CAPS.map((cap) => new Uint8Array(Math.min(cap, 4096)));
  private busy = CAPS.map(() => false);
  clashes = 0;
  generation = 1;

  open(done: (error: string | null, generation: number, caps: number[]) => void): void {
    setTimeout(() => done(null, this.generation, CAPS), 1);
  }

  ring(g: number, slot: number, body: Uint8Array, _id: number, method: number, done: (e: string | null, len: number, total: number) => void): void {
    if (g !== this.generation) return done("E_ACCESSDENIED", 0, 0);
    if (this.busy[slot]) this.clashes += 1;
    this.busy[slot] = true;
    this.slots[slot]?.set(body);
    setTimeout(() => {
      this.busy[slot] = false;
      done(method === Method.ping ? null : "no such method", body.length, body.length);
    }, 1);
  }

  read(_g: number, slot: number, offset: number, length: number, into?: Uint8Array): Uint8Array {
    const bytes = this.slots[slot]?.subarray(offset, offset + length) ?? new Uint8Array();
    const target = into ?? new Uint8Array(length);
    target.set(bytes);
    return target;
  }
}

describe("shared road", () => {
  it("is one road per generation, so two opens never ring the same slot at once", async () => {
    const buffers = new FakeBuffers();
    const [a, b] = await Promise.all([SharedRoad.open(buffers), SharedRoad.open(buffers)]);
    if (a.type === "error" || b.type === "error") throw new Error("not opened");
    expect(a.road).toBe(b.road);
    const answers = await Promise.all(
      Array.from({ length: 20 }, (_, i) => (i % 2 ? a : b).road.call(Method.ping, patterned(100, i))),
    );
    answers.forEach((answer, i) => expect(answer).toEqual({ type: "ok", bytes: patterned(100, i) }));
    expect(buffers.clashes).toBe(0);
  });

  it("marks a refusal of an ended generation, and passes other errors on", async () => {
    const buffers = new FakeBuffers();
    const opened = await SharedRoad.open(buffers);
    if (opened.type === "error") throw new Error("not opened");
    expect(await opened.road.call(Method.filesAbort, new Uint8Array(4))).toEqual({ type: "error", error: "no such method" });
    buffers.generation = 2;
    expect(await opened.road.call(Method.ping, new Uint8Array(4))).toEqual({
      type: "error",
      error: "the fast road refused the request: E_ACCESSDENIED",
      ended: true,
    });
  });
});

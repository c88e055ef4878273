import { describe, expect, it } from "vitest";
import { FakeShell, patterned } from "./fakeShell.test-support";
import { ReopeningRoad, openRoad } from "./open";
import { InvokeRoad, type Road, SchemeRoad } from "./roads";
import { Method } from "./roadFrames";

const MiB = 1024 * 1024;

async function schemeRoad(shell: FakeShell): Promise<SchemeRoad> {
  const opened = await SchemeRoad.open(shell, "/__tg/road/");
  if (opened.type === "error") throw new Error(opened.error);
  return opened.road;
}

const roads: { name: string; make: (shell: FakeShell) => Promise<Road> }[] = [
  { name: "invoke road", make: async (shell) => new InvokeRoad(shell) },
  { name: "fast road", make: schemeRoad },
];

for (const { name, make } of roads) {
  describe(name, () => {
    it("echoes a ping of 4,096 bytes and an empty one", async () => {
      const road = await make(new FakeShell());
      const bytes = patterned(4096);
      expect(await road.call(Method.ping, bytes)).toEqual({ type: "ok", bytes });
      expect(await road.call(Method.ping, new Uint8Array())).toEqual({ type: "ok", bytes: new Uint8Array() });
    });

    it("gathers a long answer from its pages", async () => {
      for (const size of [300 * 1024, 20 * MiB, 8 * MiB + 1]) {
        const shell = new FakeShell();
        shell.scanBytes = size;
        const road = await make(shell);
        const answer = await road.call(Method.mirrorScan, new Uint8Array(8));
        expect(answer.type === "ok" && Buffer.compare(answer.bytes, patterned(size))).toBe(0);
        expect(shell.held.size).toBe(0); // every page was fetched
      }
    });

    it("hands the shell's error text back as a value", async () => {
      const road = await make(new FakeShell());
      expect(await road.call(Method.page, new Uint8Array(8))).toEqual({
        type: "error",
        error: "no reply is held under that id",
      });
    });
  });
}

describe("fast road slots", () => {
  it("rings the smallest free slot that fits, and waits when all are busy", async () => {
    const shell = new FakeShell();
    const road = await schemeRoad(shell);
    await road.call(Method.ping, patterned(10));
    await road.call(Method.ping, patterned(300 * 1024));
    await road.call(Method.filesRead, new Uint8Array(8), { answerAtMost: 8 * MiB + 8 });
    expect(shell.slotsRung).toEqual([2, 1, 0]);
    const many = await Promise.all(Array.from({ length: 20 }, (_, i) => road.call(Method.ping, patterned(100, i))));
    many.forEach((answer, i) => expect(answer).toEqual({ type: "ok", bytes: patterned(100, i) }));
  });

  it("refuses a request longer than every slot without ringing", async () => {
    const shell = new FakeShell();
    const road = await schemeRoad(shell);
    const answer = await road.call(Method.ping, new Uint8Array(12 * MiB + 1));
    expect(answer).toEqual({ type: "error", error: "a request of 12582913 bytes is longer than every slot" });
    expect(shell.slotsRung).toEqual([]);
  });
});

describe("request ids", () => {
  it("are counted per source, so two roads of one source keep their held replies apart", async () => {
    const shell = new FakeShell();
    shell.scanBytes = 20 * MiB;
    for (const pair of [
      [await schemeRoad(shell), await schemeRoad(shell)],
      [new InvokeRoad(shell), new InvokeRoad(shell)],
    ]) {
      const answers = await Promise.all(pair.map((road) => road.call(Method.mirrorScan, new Uint8Array(8))));
      for (const answer of answers) expect(answer.type === "ok" ? Buffer.compare(answer.bytes, patterned(20 * MiB)) : answer).toBe(0);
    }
  }, 60_000); // four 20 MiB answers: room for a loaded machine
});

describe("openRoad", () => {
  it("opens the fast road again once its generation ends, and goes on with the refused request", async () => {
    const shell = new FakeShell();
    const opened = await openRoad(shell);
    const road = opened.road as ReopeningRoad;
    const first = road.generation;
    shell.endGeneration();
    const answers = await Promise.all(Array.from({ length: 5 }, (_, i) => road.call(Method.ping, patterned(64, i))));
    answers.forEach((answer, i) => expect(answer).toEqual({ type: "ok", bytes: patterned(64, i) }));
    expect(road.kind).toBe("fast");
    expect(road.generation).toBe((first ?? 0) + 1); // one new generation for all five
  });

  it("falls back to the invoke road when the fast road cannot open again", async () => {
    const shell = new FakeShell();
    const road = (await openRoad(shell)).road as ReopeningRoad;
    shell.endGeneration();
    shell.initRefused = true;
    const bytes = patterned(100);
    expect(await road.call(Method.ping, bytes)).toEqual({ type: "ok", bytes });
    expect(road.kind).toBe("invoke");
    expect(road.whyNotFast).toBe("the fast road refused init: E_ACCESSDENIED");
    expect(shell.calls.filter((c) => c === "transport_call").length).toBe(1);
  });

  it("takes the fast road when the shell built it, the invoke road otherwise", async () => {
    const fast = await openRoad(new FakeShell());
    expect(fast.road.kind).toBe("fast");
    const shell = new FakeShell();
    shell.invoke = async (command: string) => {
      if (command === "transport_info") return { fast: false, whyNot: "failed to spawn thread", carrier: null, route: null };
      throw "unexpected";
    };
    expect(await openRoad(shell)).toMatchObject({ whyNotFast: "failed to spawn thread" });
    expect((await openRoad(shell)).road.kind).toBe("invoke");
  });
});

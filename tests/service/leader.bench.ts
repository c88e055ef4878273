// What a person waits for: the time from `saveText` on device A until device B shows the words,
// both led by a `Leader` with B watching, against the double over loopback HTTP and sockets;
// beside the floor of a bare `transport.commit` and a raw `ws` client receiving the double's
// frame of it. Each side runs 200 turns; the medians are printed beside vitest's table.
// Also: how many timers 200 led shelves keep after an hour of fake time.

import { afterAll, bench, describe } from "vitest";
import WebSocket from "ws";
import type { DeviceEngine } from "../../shared/src/engine/device";
import { accountTransport } from "../../src/lib/engine/transport/accountTransport";
import { FakeClock } from "../../src/lib/engine/leader/fakeClock.test-support";
import { ledEngine, type Led } from "../../src/lib/engine/leader/harness.test-support";
import { freshShelf, ledDevice, leaderDouble, until } from "./leader.support";

const double = await leaderDouble();
const shelf = freshShelf(double, "7");
const a = await ledDevice(double, shelf);
const b = await ledDevice(double, shelf);
await until(() => a.leader.watched() && b.leader.watched() && a.counts.log >= 2 && b.counts.log >= 2, "both sockets open and settled");
await a.engine.mutate("create", { id: "n1", texts: { body: "start\n" } });

/** Resolves once the engine shows the words (checked as each batch of entries lands). */
function shows(engine: DeviceEngine, words: string): Promise<void> {
  return new Promise((resolve) => {
    const watch: { stop?: () => void } = {};
    const look = async (): Promise<void> => {
      if ((await engine.text("note", "n1", "body")) !== words) return;
      watch.stop?.();
      resolve();
    };
    watch.stop = engine.watchApplied(() => void look());
    void look();
  });
}
await shows(b.engine, "start\n");

// The floor: a shelf of its own, a raw socket listening, and commits sent bare.
const floorShelf = freshShelf(double, "8");
const floorNet = accountTransport(floorShelf, () => "floor-tx", double.ws);
const listener = new WebSocket(floorNet.socketUrl(await accountTransport(floorShelf, () => "floor-rx", double.ws).ticket("floor-rx")));
await new Promise((resolve, reject) => {
  listener.once("open", resolve);
  listener.once("error", reject);
});
let framed: (() => void) | undefined;
listener.on("message", (data) => {
  if ((JSON.parse(String(data)) as { t?: string }).t === "e") framed?.();
});

const median = (xs: number[]): number => {
  // The warm-up turns are left out: the last 200 are the measured ones.
  const s = xs.slice(-200).sort((x, y) => x - y);
  return s.length % 2 === 1 ? (s[(s.length - 1) / 2] as number) : ((s[s.length / 2 - 1] as number) + (s[s.length / 2] as number)) / 2;
};
const times = { leader: [] as number[], floor: [] as number[] };
let turn = 0;
let floorN = 0;
const TURNS = { warmupIterations: 5, warmupTime: 0, iterations: 200, time: 0 };

afterAll(async () => {
  console.log(`[bench] saveText on A until B shows the words: median ${median(times.leader).toFixed(2)} ms over 200`);
  console.log(`[bench] floor (bare commit + raw socket frame): median ${median(times.floor).toFixed(2)} ms over 200`);
  console.log(`[bench] goal: ${median(times.leader).toFixed(2)} ms <= 1.5 x ${median(times.floor).toFixed(2)} + 5 = ${(1.5 * median(times.floor) + 5).toFixed(2)} ms`);
  listener.close();
  await a.leader.stop();
  await b.leader.stop();
  await double.close();
});

describe("another device's words reach an open note", () => {
  bench(
    "leader: saveText on A until B shows the words",
    async () => {
      turn++;
      const words = `turn ${turn}: the words typed on A\n`;
      const t0 = performance.now();
      const seen = shows(b.engine, words);
      await a.engine.saveText("note", "n1", "body", words);
      await seen;
      times.leader.push(performance.now() - t0);
    },
    TURNS,
  );
  bench(
    "floor: transport.commit + a raw ws client receiving the frame",
    async () => {
      floorN++;
      const t0 = performance.now();
      const got = new Promise<void>((resolve) => (framed = resolve));
      const answer = await floorNet.commit(JSON.stringify({ device: "floor-tx", n: floorN, mutations: [{ id: `floor-tx.${floorN}`, name: "create", args: { id: `f${floorN}`, texts: { body: `turn ${floorN}\n` } } }] }));
      if (answer.status !== 200) throw new Error("floor commit: " + String(answer.status));
      await got;
      times.floor.push(performance.now() - t0);
    },
    TURNS,
  );
});

describe("timers of 200 led shelves after an hour of fake time", () => {
  bench(
    "200 leaders, sockets open, heartbeats answered, one hour",
    async () => {
      const clock = new FakeClock();
      const leds: Led[] = [];
      for (let i = 0; i < 200; i++) leds.push(await ledEngine({ clock }));
      const settle = async (): Promise<void> => {
        for (const l of leds) await l.leader.idle();
      };
      for (const l of leds) {
        const s = l.sockets[0];
        if (s === undefined) throw new Error("no socket");
        const send = s.send.bind(s);
        s.send = (data: string) => {
          send(data);
          const m = JSON.parse(data) as { t: string; seq: number };
          if (m.t === "hb") queueMicrotask(() => s.frame({ t: "hb", seq: m.seq, w: 0, at: clock.now() }));
        };
        s.open();
      }
      await settle();
      await clock.advance(60 * 60_000, settle);
      console.log(`[bench] timers pending after an hour with 200 led shelves: ${clock.pending} (${(clock.pending / 200).toFixed(2)} a shelf; sockets opened ${leds.reduce((n, l) => n + l.sockets.length, 0)})`);
      for (const l of leds) await l.leader.stop();
      if (clock.pending !== 0) throw new Error("timers left after stop: " + String(clock.pending));
    },
    { warmupIterations: 0, warmupTime: 0, iterations: 1, time: 0 },
  );
});

// A new device listing a shelf of 10,000 rows from the double (500 notes of 8 KB whose words the
// listing leaves out) and fetching those words behind it, beside the transport's own reads of
// the same pages and rows with nothing written. Paired turns (see `pairedTurns`) are printed
// before tinybench's rows.

import { bench, describe } from "vitest";
import { pairedTurnCount, pairedTurns } from "../../shared/src/bench/paired.test-support";
import { noteText } from "../../shared/src/bench/texts.test-support";
import { newId } from "../../shared/src/ids";
import { MemoryDevice } from "../../shared/src/engine/disk/memory";
import { syncEngine } from "../../shared/src/engine/device/sync.test-support";
import { testApp, testKinds } from "../../shared/src/engine/testApp.test-support";
import { pointPageAt } from "./pageSession.test-support";
import { accountTransport } from "../../src/lib/engine/transport/accountTransport";
import { rangesOfAnswer } from "../../shared/src/engine/listing";
import { startServiceDouble } from "./serviceDouble";

const SHELF = "6ABCDEFGHJKMN";
const kinds = { ...testKinds, note: { ...testKinds.note, valuesMaxBytes: 100_000 } };
const app = { ...testApp, kinds };
const double = await startServiceDouble({ port: 0, app, sessions: { T1: "u1" }, shelves: [{ id: SHELF, members: { u1: "owner" } }] });
pointPageAt(double);

// The shelf: 50 requests of 200 creates, every twentieth row a note of 8 KB.
const seed = accountTransport(SHELF, () => "seed");
for (let n = 1; n <= 50; n++) {
  const steps = Array.from({ length: 200 }, (_, j) => {
    const i = (n - 1) * 200 + j;
    return { op: "create", id: `r${i}`, values: { i }, texts: { body: i % 20 === 0 ? noteText(8_000, i) : `row ${i}` } };
  });
  const got = await seed.commit(JSON.stringify({ device: "seed", n, mutations: [{ id: `seed.${n}`, name: "do", args: { steps } }] }));
  if (got.status !== 200) throw new Error("bench seed: " + got.status);
}

const TURNS = { warmupIterations: 0, warmupTime: 0, iterations: 3, time: 0 };

const engineListing = async () => {
  const net = accountTransport(SHELF, () => "bench");
  const { engine } = await syncEngine(net, new MemoryDevice(), "shelf", app, newId);
  await engine.bootstrap();
  await engine.fetchTexts();
  if (engine.rowsMap.size !== 10_000 || engine.textsOwed() !== 0) throw new Error(`bench: the listing did not end whole (${engine.rowsMap.size} rows, ${engine.textsOwed()} owed, booted ${String(engine.meta.booted)})`);
};

const transportReads = async () => {
  const net = accountTransport(SHELF, () => "bench");
  const waiting: (string | null)[] = [null];
  const big: string[] = [];
  while (waiting.length > 0) {
    const page = await net.rows(waiting.shift() ?? null, undefined);
    for (const item of page.body.rows as { row: { id: string }; big?: boolean }[]) if (item.big === true) big.push(item.row.id);
    waiting.push(...rangesOfAnswer(page.body).map((r) => r.next));
  }
  // The service answers part of a whole read and names the rest: asked again, as the engine does.
  for (let i = 0; i < big.length; i += 100) {
    let ask = big.slice(i, i + 100);
    while (ask.length > 0) {
      const got = await net.rowsWhole("note", ask);
      const rest = (got.body.rest as string[] | undefined) ?? [];
      if (rest.length >= ask.length) throw new Error("bench: the service answered none of the rows asked");
      ask = rest;
    }
  }
};

await pairedTurns("a new device listing 10,000 rows and fetching 500 notes' words, engine beside the transport's reads", engineListing, transportReads, pairedTurnCount(4));

describe("a new device: 10,000 rows listed, then 500 notes' words fetched", () => {
  bench("engine bootstrap + fetchTexts", engineListing, TURNS);
  bench("transport: the same pages and rows read", transportReads, TURNS);
});

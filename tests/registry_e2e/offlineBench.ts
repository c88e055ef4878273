// The offline shelf store beside its references in the real window (WebKit's IndexedDB), paired
// runs alternating, medians reported through `e2e_report` (each line says the ratio and its bound):
//   50 requests of 200 changes through the local transport  vs the door over memory plus raw puts
//                                                              of the same records          (≤ 1.5×)
//   a row walked back across 1,000 entries                   vs a key-range read of them   (≤ 2×)
//   the summary of 10,000 rows                               vs SHA-256 of their canonical JSON (≤ 1.3×)
// Each run writes a database of its own and deletes it after: WebKit tells a connection opened
// right after a deletion of its name of that deletion's version change, which closes it.
// Built with the benchmarks, never run by the tests: run_in_display.sh offline_bench.

import { canonicalJson } from "../../shared/src/canonicalJson";
import { rowKey, type Mutation } from "../../shared/src/engine/model";
import { DOOR_TIME, testApp, testKinds } from "../../shared/src/engine/testApp.test-support";
import { sha256HexUtf8 } from "../../shared/src/hash";
import { platformIdb, req } from "../../src/lib/engine/idb/idb";
import { LocalTransport } from "../../src/lib/engine/offline";
import { body, doorThenRawPuts } from "../../src/lib/engine/offline/offline.test-support";
import { openShelfDb, shelfDbName } from "../../src/lib/engine/offline/shelfDb";

type Bridge = { invoke(command: string, args?: unknown): Promise<unknown> };
const bridge = (globalThis as { __TG_INTERNALS__?: Bridge }).__TG_INTERNALS__ as Bridge;
const RUNS = 7;
const idb = platformIdb() as IDBFactory;

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] as number;
const drop = (shelf: string) =>
  new Promise<void>((r) => {
    const q = indexedDB.deleteDatabase(shelfDbName(shelf));
    q.onsuccess = q.onerror = q.onblocked = () => r();
  });
const requests = (count: number, size: number, make: (r: number, i: number) => Mutation): string[] =>
  Array.from({ length: count }, (_, r) => body("d", r + 1, Array.from({ length: size }, (_, i) => make(r, i))));
const creates = requests(50, 200, (r, i) => ({ id: `c.${r}.${i}`, name: "create", args: { id: `n${r}-${i}`, values: { folder: "f", v: i }, texts: { body: `words ${r} ${i}` } } }));
// No Web Locks: the benchmark's one window orders its own commits, as the reference does.
const windowOn = (shelf: string) => new LocalTransport(shelf, testKinds, { person: "u1", app: testApp, stores: idb, now: () => DOOR_TIME });

let phase = "starting";

async function bench(): Promise<void> {
  const checks: { name: string; ok: boolean; detail?: string }[] = [];

  // 1. 50 requests of 200 changes.
  const local: number[] = [];
  const raw: number[] = [];
  for (let run = 0; run < RUNS; run++) {
    phase = `commits, run ${run}`;
    let t = performance.now();
    const w = windowOn(`b1-${run}`);
    for (const text of creates) {
      const answer = await w.commit(text);
      if (answer.status !== 200) throw new Error(`a request was answered ${answer.status}`);
    }
    local.push(performance.now() - t);
    w.close();
    await drop(`b1-${run}`);

    const db = await openShelfDb(idb, `raw-${run}`, true);
    t = performance.now();
    await doorThenRawPuts(db, creates);
    raw.push(performance.now() - t);
    db.close();
    await drop(`raw-${run}`);
  }
  const c = median(local) / median(raw);
  checks.push({ name: `bench: 50 requests of 200 changes, ${median(local).toFixed(0)} ms vs the door over memory plus raw puts ${median(raw).toFixed(0)} ms: ${c.toFixed(2)}× (at most 1.5×)`, ok: c <= 1.5 });

  // 2. A row walked back across 1,000 entries.
  phase = "walk back";
  const walked = windowOn("b2");
  await walked.commit(body("d", 1, [{ id: "w.0", name: "create", args: { id: "walked", values: { v: 0 } } }]));
  for (const [r, text] of requests(5, 200, (r, i) => ({ id: `w.${r}.${i}`, name: "set", args: { id: "walked", values: { v: r * 200 + i + 1 } } })).entries()) {
    await walked.commit(text.replace('"n":' + String(r + 1), '"n":' + String(r + 2)));
  }
  const store = await walked.store();
  const walks: number[] = [];
  const reads: number[] = [];
  const key = rowKey("note", "walked");
  for (let run = 0; run < RUNS * 3; run++) {
    let t = performance.now();
    const back = await store.rowAt("note", "walked", 1);
    walks.push(performance.now() - t);
    if (!("at" in back)) throw new Error("the walk back did not reach seq 1");
    t = performance.now();
    await req(store.db.transaction("log", "readonly").objectStore("log").index("rows").getAll(IDBKeyRange.bound([key, 2], [key, Infinity])));
    reads.push(performance.now() - t);
  }
  const wb = median(walks) / median(reads);
  checks.push({ name: `bench: a row walked back across 1,000 entries, ${median(walks).toFixed(2)} ms vs a key-range read of them ${median(reads).toFixed(2)} ms: ${wb.toFixed(2)}× (at most 2×)`, ok: wb <= 2 });
  walked.close();

  // 3. The summary of 10,000 rows.
  phase = "summary";
  const summed = windowOn("b3");
  for (const text of creates) await summed.commit(text);
  const summedStore = await summed.store();
  const rows = [...summedStore.rows.values()];
  const sums: number[] = [];
  const hashes: number[] = [];
  for (let run = 0; run < RUNS; run++) {
    let t = performance.now();
    await summedStore.summary();
    sums.push(performance.now() - t);
    t = performance.now();
    for (const row of rows) sha256HexUtf8(canonicalJson(row));
    hashes.push(performance.now() - t);
  }
  const s = median(sums) / median(hashes);
  checks.push({ name: `bench: the summary of ${rows.length} rows, ${median(sums).toFixed(1)} ms vs SHA-256 of their canonical JSON ${median(hashes).toFixed(1)} ms: ${s.toFixed(2)}× (at most 1.3×)`, ok: s <= 1.3 });
  summed.close();
  for (const shelf of ["b2", "b3"]) await drop(shelf);
  await bridge.invoke("e2e_report", { done: true, checks });
}

void bench().catch((e: unknown) => bridge.invoke("e2e_report", { done: true, checks: [{ name: `the benchmark ran (${phase})`, ok: false, detail: e instanceof Error ? `${e.message}\n${e.stack ?? ""}` : String(e) }] }));

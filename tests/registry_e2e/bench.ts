// The IndexedDB engine disk beside raw IndexedDB in the real window, paired runs alternating,
// medians reported through `e2e_report` (each line says the ratio and its bound):
//   a 1,000-row write with 1 MB of words      vs raw puts in one transaction      (≤ 1.5×)
//   opening 10,000 rows                         vs raw getAll of the rows + getAllKeys of the texts (≤ 1.3×)
//   catching up by the journal after 10 rows    vs a whole read                     (≥ 20× faster)
// Built with the benchmarks, never run by the tests: run_in_display.sh registry_bench.

import { rowKey, textKey } from "../../shared/src/engine/model";
import { storedRow } from "../../shared/src/engine/disk/storedRow";
import { IdbDisks } from "../../src/lib/engine/idb/idbDisks";
import { readAllIn } from "../../src/lib/engine/idb/idbRead";

type Bridge = { invoke(command: string, args?: unknown): Promise<unknown> };
const bridge = (globalThis as { __TG_INTERNALS__?: Bridge }).__TG_INTERNALS__ as Bridge;
const RUNS = 9;

const note = (i: number) => ({ kind: "note", id: `n${i}`, values: { title: `note ${i}`, lines: 3 }, mrev: 1, texts: { body: { rev: 1, hash: "h" + i } } });
const words = (i: number) => `${i} `.padEnd(1_000, "lorem ipsum ");

function ops(n: number, from = 0) {
  const out: { s: string; k: string; v: unknown }[] = [];
  for (let i = from; i < from + n; i++) {
    out.push({ s: "rows", k: rowKey("note", `n${i}`), v: note(i) });
    out.push({ s: "texts", k: textKey("note", `n${i}`, "body"), v: words(i) });
  }
  return out;
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] as number;
const req = <T>(q: IDBRequest<T>) => new Promise<T>((resolve, reject) => ((q.onsuccess = () => resolve(q.result)), (q.onerror = () => reject(q.error))));
const openRaw = (name: string) => req(indexedDB.open(name) as IDBRequest<IDBDatabase>);
const done = (tx: IDBTransaction) => new Promise<void>((resolve, reject) => ((tx.oncomplete = () => resolve()), (tx.onabort = () => reject(tx.error))));
const drop = (name: string) => new Promise<void>((r) => { const q = indexedDB.deleteDatabase(name); q.onsuccess = q.onerror = q.onblocked = () => r(); });

async function bench(): Promise<void> {
  const checks: { name: string; ok: boolean; detail?: string }[] = [];
  const disks = new IdbDisks({ channel: undefined });

  // 1. The write.
  const disk: number[] = [];
  const raw: number[] = [];
  for (let run = 0; run < RUNS; run++) {
    await drop("bench-w");
    const d = await disks.open("bench-w");
    let t = performance.now();
    await d.write(ops(1_000));
    disk.push(performance.now() - t);
    d.close();
    const db = await openRaw("bench-w");
    const batch = ops(1_000, 1_000);
    t = performance.now();
    const tx = db.transaction(["rows", "texts"], "readwrite", { durability: "strict" });
    for (const op of batch) tx.objectStore(op.s).put(op.s === "rows" ? storedRow(op.k, op.v) : op.v, op.k);
    await done(tx);
    raw.push(performance.now() - t);
    db.close();
  }
  const w = median(disk) / median(raw);
  checks.push({ name: `bench: a 1,000-row write with 1 MB of words, ${median(disk).toFixed(1)} ms vs raw puts ${median(raw).toFixed(1)} ms: ${w.toFixed(2)}× (at most 1.5×)`, ok: w <= 1.5 });

  // 2. Opening 10,000 rows.
  await drop("bench-o");
  const seed = await disks.open("bench-o");
  for (let i = 0; i < 10; i++) await seed.write(ops(1_000, i * 1_000));
  seed.close();
  const opened: number[] = [];
  const rawOpen: number[] = [];
  let wordsInRam = 0;
  for (let run = 0; run < RUNS; run++) {
    let t = performance.now();
    const d = await disks.open("bench-o");
    opened.push(performance.now() - t);
    for (const v of d.mem.texts?.values() ?? []) if (typeof v === "string") wordsInRam++;
    d.close();
    t = performance.now();
    const db = await openRaw("bench-o");
    const tx = db.transaction(["rows", "texts"], "readonly");
    await Promise.all([req(tx.objectStore("rows").getAll()), req(tx.objectStore("texts").getAllKeys())]);
    rawOpen.push(performance.now() - t);
    db.close();
  }
  const o = median(opened) / median(rawOpen);
  checks.push({ name: `bench: opening 10,000 rows, ${median(opened).toFixed(1)} ms vs raw getAll + getAllKeys ${median(rawOpen).toFixed(1)} ms: ${o.toFixed(2)}× (at most 1.3×)`, ok: o <= 1.3 });
  checks.push({ name: "after open, RAM holds no words", ok: wordsInRam === 0, detail: `${wordsInRam} words` });

  // 3. Catching up by the journal after a 10-row write, against a whole read.
  const reader = await disks.open("bench-o");
  const writer = await disks.open("bench-o");
  const journal: number[] = [];
  const whole: number[] = [];
  for (let run = 0; run < RUNS; run++) {
    await writer.refresh();
    writer.settle(writer.epoch);
    await writer.write(ops(10, 20_000 + run * 10));
    let t = performance.now();
    await reader.refresh();
    journal.push(performance.now() - t);
    reader.settle(reader.epoch);
    const db = await openRaw("bench-o");
    t = performance.now();
    await readAllIn(db.transaction([...reader.stores, "fence"], "readonly"), reader.stores);
    whole.push(performance.now() - t);
    db.close();
  }
  reader.close();
  writer.close();
  const c = median(whole) / median(journal);
  checks.push({ name: `bench: catching up by the journal after a 10-row write ${median(journal).toFixed(2)} ms vs a whole read ${median(whole).toFixed(1)} ms: ${c.toFixed(1)}× faster (at least 20×)`, ok: c >= 20 });
  await bridge.invoke("e2e_report", { done: true, checks });
}

void bench().catch((e: unknown) => bridge.invoke("e2e_report", { done: true, checks: [{ name: "the benchmark ran", ok: false, detail: String(e) }] }));

// One round of the SQLite engine disk inside the helper host, for helper_sql_bench: a write of
// BENCH_ROWS note rows in one transaction (BENCH_KIND "write"), or adopting a handed-over copy of
// BENCH_ROWS rows into a new file ("adopt"). The rows are made first; op_bench_mark is called
// right before and right after the measured call. BENCH_PATH, BENCH_KIND and BENCH_ROWS come from
// the benchmark.
import type { DiskOp } from "../../shared/src/engine/disk/contract";
import { rowKey } from "../../shared/src/engine/model";
import { helperSqlite } from "../../src/lib/engine/sqlite/helperSqlite";
import { SqliteDisk } from "../../src/lib/engine/sqlite/sqliteDisk";

declare const BENCH_PATH: string;
declare const BENCH_KIND: "write" | "adopt";
declare const BENCH_ROWS: number;
const mark = (): void =>
  (globalThis as unknown as { __tgHelper: { core: { ops: { op_bench_mark(): void } } } }).__tgHelper.core.ops.op_bench_mark();

const host = helperSqlite();
const rows = Array.from({ length: BENCH_ROWS }, (_, i) => {
  const id = `n${i}`;
  return [rowKey("note", id), { kind: "note", id, values: { title: `Note ${i}`, n: i }, mrev: 1, texts: {} }] as const;
});
if (BENCH_KIND === "write") {
  const disk = SqliteDisk.open(host, BENCH_PATH);
  const ops: DiskOp[] = rows.map(([k, v]) => ({ s: "rows", k, v }));
  mark();
  await disk.write(ops);
  mark();
  disk.close();
} else {
  mark();
  const answer = await SqliteDisk.adopt(host, BENCH_PATH, "bench-source", [["rows", rows.map(([k, v]) => [k, v])]]);
  mark();
  if (answer !== "copied") throw new Error(`adopt answered ${answer}`);
}

// The offline shelf store beside its references, in one run: committing through the local
// transport against the door over memory plus raw puts of the same records; a walk back across
// 1,000 entries against a key-range read of them; the summary of 10,000 rows against SHA-256 of
// their canonical JSON.

import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { bench, describe } from "vitest";

import { canonicalJson } from "../../../../shared/src/canonicalJson";
import { rowKey, type Mutation } from "../../../../shared/src/engine/model";
import { sha256HexUtf8 } from "../../../../shared/src/hash";
import { req } from "../idb/idb";
import { openShelfDb } from "./shelfDb";
import { summaryText } from "./shelfReads";
import { body, doorThenRawPuts, windowOn } from "./offline.test-support";

const requests = (count: number, size: number, make: (r: number, i: number) => Mutation): string[] =>
  Array.from({ length: count }, (_, r) => body("d", r + 1, Array.from({ length: size }, (_, i) => make(r, i))));
const creates = requests(50, 200, (r, i) => ({ id: `c.${r}.${i}`, name: "create", args: { id: `n${r}-${i}`, values: { folder: "f", v: i }, texts: { body: `words ${r} ${i}` } } }));

describe("50 requests of 200 changes", () => {
  bench(
    "local transport over the offline store",
    async () => {
      const w = windowOn(new IDBFactory(), "b1");
      for (const text of creates) await w.commit(text);
      w.close();
    },
    { iterations: 5, time: 0 },
  );
  bench(
    "reference: the door over memory, then raw puts of the same records",
    async () => {
      // The same records into the same database, indexes and all.
      const db = await openShelfDb(new IDBFactory(), "raw", true);
      await doorThenRawPuts(db, creates);
      db.close();
    },
    { iterations: 5, time: 0 },
  );
});

const walked = windowOn(new IDBFactory(), "b2");
await walked.commit(body("d", 1, [{ id: "w.0", name: "create", args: { id: "walked", values: { v: 0 } } }]));
for (const [r, text] of requests(5, 200, (r, i) => ({ id: `w.${r}.${i}`, name: "set", args: { id: "walked", values: { v: r * 200 + i + 1 } } })).entries()) await walked.commit(text.replace('"n":' + String(r + 1), '"n":' + String(r + 2)));
const walkedStore = await walked.store();

describe("a row walked back across 1,000 entries", () => {
  bench("rowAt", async () => {
    await walkedStore.rowAt("note", "walked", 1);
  });
  bench("reference: a key-range read of those entries", async () => {
    const key = rowKey("note", "walked");
    await req(walkedStore.db.transaction("log", "readonly").objectStore("log").index("rows").getAll(IDBKeyRange.bound([key, 2], [key, Infinity])));
  });
});

const summed = windowOn(new IDBFactory(), "b3");
for (const text of creates) await summed.commit(text);
const summedStore = await summed.store();
const summedRows = [...summedStore.rows.values()];

describe("the summary of 10,000 rows", () => {
  bench("summary", async () => {
    await summedStore.summary();
  });
  bench("reference: SHA-256 of their canonical JSON", () => {
    for (const row of summedRows) sha256HexUtf8(canonicalJson(row));
  });
  bench("summaryText alone (for scale)", () => {
    for (const row of summedRows) sha256HexUtf8(summaryText(row));
  });
});

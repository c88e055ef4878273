// The rules every engine disk keeps, checked through the contract's interfaces alone, so the
// memory disk, the SQLite disk (in Node and in the helper host) and the IndexedDB disk (under
// fake-indexeddb and in the real window) run the very same cases. No test framework and no
// platform here: each case is an async function that throws on a broken rule; a runner wraps
// them (Vitest's `it`, a self-test loop).

import { canonicalJson } from "../../canonicalJson";
import { rowKey, textKey, type Row } from "../model";
import { CountedMap } from "./countedMap";
import {
  appStore,
  DeviceFullError,
  DiskClosed,
  DiskStale,
  isQuotaError,
  TAB_QUIET_MS,
  type DeviceDisks,
  type DiskOp,
  type EngineDisk,
  type Owed,
  type Pend,
} from "./contract";

/** What a case must provoke, done the way of each disk. */
export interface DiskFaults {
  /** The device's next write fails for lack of room. */
  full(): void;
  /** The device's next write fails as a lost connection, before its commit point or after it. */
  lost(after: boolean): void;
  /** Moves the clock that writers' marks are dated by. */
  advance(ms: number): void;
}

export interface DiskTestbed {
  disks: DeviceDisks;
  faults: DiskFaults;
  /** Releases what the testbed holds. */
  done?(): Promise<void>;
}

export interface ContractCase {
  name: string;
  run(): Promise<void>;
}

class Broken extends Error {}

function check(ok: boolean, what: string): void {
  if (!ok) throw new Broken(what);
}

function same(got: unknown, want: unknown, what: string): void {
  const g = canonicalJson(got);
  const w = canonicalJson(want);
  if (g !== w) throw new Broken(`${what}: got ${g.slice(0, 400)}, want ${w.slice(0, 400)}`);
}

async function fails(promise: Promise<unknown>, test: (e: unknown) => boolean, what: string): Promise<unknown> {
  try {
    await promise;
  } catch (e) {
    check(test(e), `${what}: failed otherwise (${String(e)})`);
    return e;
  }
  throw new Broken(`${what}: did not fail`);
}

const NAME = "tg-engine:contract";

function note(id: string, mrev: number, extra: Record<string, unknown> = {}): Row {
  return { kind: "note", id, values: { title: id, ...extra }, mrev, texts: { body: { rev: mrev, hash: "h" + mrev } }, frev: { title: mrev } };
}

function putRow(row: Row): DiskOp {
  return { s: "rows", k: rowKey(row.kind, row.id), v: row };
}

function pend(k: number, state: Pend["state"] = "unsent", extra: Partial<Pend> = {}): Pend {
  return { k, mid: `dev.${k}`, name: "note.edit", args: { id: `n${k}` }, state, at: 1, ...extra };
}

function dump(disk: EngineDisk): string {
  const out: Record<string, unknown> = {};
  for (const s of disk.stores) {
    const map = disk.mem[s] as Map<unknown, unknown>;
    out[s] = [...map.entries()].map(([k, v]) => [k, typeof v === "symbol" ? "(on disk)" : v]).sort((a, b) => (String(a[0]) < String(b[0]) ? -1 : 1));
  }
  return canonicalJson(out);
}

/** The contract's cases over a factory of fresh testbeds (one per case). */
export function diskContract(testbed: () => Promise<DiskTestbed>): ContractCase[] {
  const with_ = (name: string, body: (t: DiskTestbed) => Promise<void>): ContractCase => ({
    name,
    run: async () => {
      const t = await testbed();
      try {
        await body(t);
      } finally {
        await t.done?.();
      }
    },
  });

  return [
    with_("a write lands on the disk and in RAM; an empty write does nothing", async ({ disks }) => {
      const a = await disks.open(NAME);
      await a.write([]);
      check((a.mem.rows as Map<unknown, unknown>).size === 0, "an empty write wrote nothing");
      await a.write([putRow(note("n1", 1)), { s: "texts", k: textKey("note", "n1", "body"), v: "words" }, { s: "pend", k: 1, v: pend(1) }, { s: "meta", k: "meta", v: { device: "dev", nextN: 1, nextK: 2, cursor: 1 } }]);
      same((a.mem.rows as Map<unknown, unknown>).get(rowKey("note", "n1")), note("n1", 1), "the row in RAM");
      const b = await disks.open(NAME);
      same((b.mem.rows as Map<unknown, unknown>).get(rowKey("note", "n1")), note("n1", 1), "the row read back");
      same((b.mem.pend as Map<unknown, unknown>).get(1), pend(1), "the pend read back");
      await a.write([{ s: "rows", k: rowKey("note", "n1"), del: true }]);
      check(!(a.mem.rows as Map<unknown, unknown>).has(rowKey("note", "n1")), "a deletion leaves RAM");
      a.close();
      b.close();
    }),

    with_("two writers from one generation: the second is stale, lands nowhere, and lands after catching up", async ({ disks }) => {
      const a = await disks.open(NAME);
      const b = await disks.open(NAME);
      await a.write([putRow(note("a", 1))]);
      await fails(b.write([putRow(note("b", 1))]), (e) => e instanceof DiskStale && (e as Error).message === "disk_stale", "the second writer");
      const c = await disks.open(NAME);
      check(!(c.mem.rows as Map<unknown, unknown>).has(rowKey("note", "b")), "nothing of the stale write is on the disk");
      await b.refresh();
      check((b.mem.rows as Map<unknown, unknown>).has(rowKey("note", "a")), "the stale writer caught up");
      check(!(b.mem.rows as Map<unknown, unknown>).has(rowKey("note", "b")), "nothing of the stale write is in its RAM");
      b.settle(b.epoch);
      await b.write([putRow(note("b", 1))]);
      await a.refresh();
      check((a.mem.rows as Map<unknown, unknown>).has(rowKey("note", "b")), "the first writer hears the second");
      for (const d of [a, b, c]) d.close();
    }),

    with_("catching up by the journal tells the row keys and whether the queue or the request out moved", async ({ disks }) => {
      const a = await disks.open(NAME);
      const b = await disks.open(NAME);
      const heard: [string[], boolean, boolean][] = [];
      b.onExternal = (keys, pendMoved, outMoved) => heard.push([[...keys].sort(), pendMoved, outMoved]);
      const epoch = b.epoch;
      await a.write([putRow(note("a", 1)), { s: "texts", k: textKey("note", "t", "body"), v: "w" }, { s: "pend", k: 1, v: pend(1) }, { s: "meta", k: "out", v: { n: 1, body: "{}", ks: [1] } }]);
      await b.refresh();
      same(heard, [[[rowKey("note", "a"), rowKey("note", "t")].sort(), true, true]], "what the catch-up told");
      check(b.epoch === epoch + 1 && !b.settled, "one epoch counted, not settled until the host says so");
      await a.write([{ s: "meta", k: "meta", v: { device: "dev", nextN: 1, nextK: 1, cursor: 0 } }]);
      await b.refresh();
      same(heard[1], [[], false, false], "a meta write moves neither the queue nor the request out");
      same(dump(b), dump(a), "RAM after catching up");
      a.close();
      b.close();
    }),

    with_("catching up once the journal passed 256 KiB reads every store again, into the same maps", async ({ disks }) => {
      const a = await disks.open(NAME);
      const b = await disks.open(NAME);
      await a.write([putRow(note("gone", 1))]);
      await b.refresh();
      b.settle(b.epoch);
      const rows = b.mem.rows;
      const heard: string[][] = [];
      b.onExternal = (keys) => heard.push([...keys]);
      await a.write([{ s: "rows", k: rowKey("note", "gone"), del: true }]);
      for (let i = 0; i < 30; i++) await a.write([putRow(note(`long-${i}-`.padEnd(10_000, "x"), i + 2))]);
      await b.refresh();
      check(b.mem.rows === rows, "the same map object, refilled");
      same(dump(b), dump(a), "RAM after a whole read");
      check(heard.length === 1 && heard[0]?.includes(rowKey("note", "gone")) === true && heard[0]?.length === 31, "the removed and written rows were told");
      a.close();
      b.close();
    }),

    with_("a writer quiet for ten minutes catches up by reading every store again", async ({ disks, faults }) => {
      const a = await disks.open(NAME);
      const b = await disks.open(NAME);
      faults.advance(TAB_QUIET_MS);
      await a.write([putRow(note("a", 1))]);
      await a.write([putRow(note("b", 2))]);
      await b.refresh();
      same(dump(b), dump(a), "RAM after ten quiet minutes");
      a.close();
      b.close();
    }),

    with_("a write while not settled fails stale before touching the disk", async ({ disks }) => {
      const a = await disks.open(NAME);
      const b = await disks.open(NAME);
      await a.write([putRow(note("a", 1))]);
      await b.refresh();
      await fails(b.write([putRow(note("b", 1))]), (e) => e instanceof DiskStale, "an unsettled write");
      const c = await disks.open(NAME);
      check(!(c.mem.rows as Map<unknown, unknown>).has(rowKey("note", "b")), "nothing written");
      b.settle(b.epoch);
      check(b.settled, "settled at its epoch");
      await b.write([putRow(note("b", 1))]);
      for (const d of [a, b, c]) d.close();
    }),

    with_("fence: refused leaves the disk writable; allowed closes it once for good; unfence opens it again", async ({ disks }) => {
      const a = await disks.open(NAME);
      let closedCalls = 0;
      a.onClosed = () => closedCalls++;
      await a.write([{ s: "pend", k: 2, v: pend(2, "sent") }, { s: "pend", k: 1, v: pend(1) }, { s: "pend", k: 3, v: pend(3, "done") }, { s: "refused", k: 4, v: pend(4, "unsent", { reason: "no_row" }) }]);
      let seen: Owed | undefined;
      const kept = await disks.fence(NAME, (owed) => {
        seen = owed;
        return false;
      });
      same(seen?.pending.map((p) => p.k), [1, 2], "owed changes in k order, done ones left out");
      same(kept, { ...seen, closed: false }, "a refused fence answers the owed changes");
      await a.write([putRow(note("a", 1))]);
      const fenced = await disks.fence(NAME, () => true);
      check(fenced.closed, "an allowed fence closes");
      await fails(a.write([putRow(note("b", 1))]), (e) => e instanceof DiskClosed && (e as Error).message === "disk_closed", "a write after the fence");
      await a.refresh();
      await fails(a.write([putRow(note("b", 1))]), (e) => e instanceof DiskClosed, "a second write after the fence");
      check(a.closed && closedCalls === 1, `closed, onClosed called once (${closedCalls})`);
      same(await disks.fence(NAME, () => true), { pending: [], refused: [], closed: true }, "fencing a fenced disk");
      check((await disks.owing(NAME)) === undefined, "a fenced disk owes nothing");
      same(await disks.standing(NAME), { fenced: true }, "a fenced disk's standing");
      check((await disks.unfence(NAME)) === true, "unfence opens a fenced disk");
      check((await disks.unfence(NAME)) === false, "unfence of an open disk");
      const b = await disks.open(NAME);
      await b.write([putRow(note("c", 1))]);
      check((b.mem.rows as Map<unknown, unknown>).has(rowKey("note", "a")) && !(b.mem.rows as Map<unknown, unknown>).has(rowKey("note", "b")), "the disk as the fence left it");
      b.close();
    }),

    with_("adopt a device copy: none, copied, copied before, joined; refused while the target is fenced", async ({ disks }) => {
      if (disks.adopt === undefined) return;
      const carried = [
        ["rows", [[rowKey("note", "c"), note("c", 3)]]],
        ["pend", [[1, { ...pend(1), mid: "src.1" }], [2, { ...pend(2, "done"), mid: "src.2", unseen: null }]]],
        ["meta", [["meta", { device: "src", nextN: 1, nextK: 3, cursor: 3 }]]],
        [appStore("marks"), [["m1", { on: true }]]],
      ] as const;
      same(await disks.adopt("t1", "src", [["rows", []]]), "none", "nothing carried");
      same(await disks.adopt("t1", "src", carried), "copied", "a copy into an empty disk");
      const t1 = await disks.open("t1", { apps: ["marks"] });
      same((t1.mem.rows as Map<unknown, unknown>).get(rowKey("note", "c")), note("c", 3), "the copied row");
      check((t1.mem[appStore("marks")] as Map<unknown, unknown>).has("m1"), "the copied app store");
      same(await disks.adopt("t1", "src", carried), "copied_before", "the same copy again");
      t1.close();

      const t2 = await disks.open("t2", { apps: ["marks"] });
      await t2.write([{ s: "meta", k: "meta", v: { device: "dev2", nextN: 4, nextK: 5, cursor: 9 } }, { s: "pend", k: 3, v: { ...pend(3), mid: "dev2.3" } }]);
      same(await disks.adopt("t2", "src", carried), "joined", "a copy onto a disk an engine ran on");
      await t2.refresh();
      const queue = [...(t2.mem.pend as Map<number, Pend>).values()].sort((x, y) => x.k - y.k);
      same(queue.map((p) => [p.k, p.mid, p.state]), [[3, "dev2.3", "unsent"], [5, "dev2.5", "unsent"]], "the joined queue");
      same([...(t2.mem.refused as Map<number, Pend>).values()].map((p) => [p.k, p.reason]), [[6, "landed_unseen"]], "a done change nobody saw land is kept refused");
      same(((t2.mem.meta as Map<string, { nextK: number }>).get("meta"))?.nextK, 7, "the next change number");
      t2.close();

      await disks.open("t3").then((d) => d.write([{ s: "meta", k: "meta", v: { device: "d3", nextN: 1, nextK: 1, cursor: 0 } }]).then(() => d.close()));
      await disks.fence("t3", () => true);
      await fails(disks.adopt("t3", "src", carried), (e) => e instanceof Error, "adopting onto a fenced disk");
    }),

    with_("owing reads the queue without an engine; a missing disk owes nothing", async ({ disks }) => {
      check((await disks.owing("missing")) === undefined, "a missing disk owes nothing");
      const a = await disks.open(NAME);
      await a.write([{ s: "pend", k: 2, v: pend(2, "sent") }, { s: "pend", k: 1, v: pend(1) }, { s: "pend", k: 3, v: pend(3, "done") }, { s: "refused", k: 4, v: pend(4, "unsent", { reason: "no_row" }) }]);
      a.close();
      const owed = await disks.owing(NAME);
      same(owed?.pending.map((p) => p.k), [1, 2], "pending, in k order");
      same(owed?.refused.map((p) => p.k), [4], "refused");
    }),

    with_("a full device: DeviceFullError and onRoom(false); the next landed write onRoom(true)", async ({ disks, faults }) => {
      const a = await disks.open(NAME);
      const room: boolean[] = [];
      a.onRoom = (r) => room.push(r);
      await a.write([putRow(note("a", 1))]);
      const before = dump(a);
      faults.full();
      const e = await fails(a.write([putRow(note("b", 1))]), (x) => x instanceof DeviceFullError, "a write on a full device");
      check((e as Error).message === "device_full" && isQuotaError(e), "device_full, a quota error");
      check(room[room.length - 1] === false, "onRoom(false)");
      same(dump(a), before, "RAM as it was");
      await a.write([putRow(note("c", 1))]);
      check(room[room.length - 1] === true, "onRoom(true) after a landed write");
      a.close();
    }),

    with_("a failed write leaves RAM as it was, failing before or after its commit point", async ({ disks, faults }) => {
      const a = await disks.open(NAME);
      await a.write([putRow(note("a", 1))]);
      const before = dump(a);
      faults.lost(false);
      await fails(a.write([putRow(note("b", 1))]), (e) => e instanceof Error, "a write that lost its connection");
      same(dump(a), before, "RAM after a failure before the commit");
      const reader = await disks.open(NAME);
      check(!(reader.mem.rows as Map<unknown, unknown>).has(rowKey("note", "b")), "nothing on the disk");
      reader.close();
      faults.lost(true);
      await fails(a.write([putRow(note("c", 1))]), (e) => e instanceof Error, "a write that failed after its commit");
      same(dump(a), before, "RAM after a failure past the commit");
      await a.refresh();
      a.settle(a.epoch);
      check((a.mem.rows as Map<unknown, unknown>).has(rowKey("note", "c")), "what did land is heard on catching up");
      await a.write([putRow(note("d", 1))]);
      a.close();
    }),

    with_("app stores are counted maps; a store the disk was not opened with cannot be written", async ({ disks }) => {
      const a = await disks.open(NAME, { apps: ["marks", "marks"] });
      same(a.stores, ["rows", "texts", "pend", "inbox", "meta", "refused", appStore("marks")], "the stores");
      const marks = a.mem[appStore("marks")];
      check(marks instanceof CountedMap, "an app store is a counted map");
      const version = (marks as CountedMap<unknown, unknown>).version;
      await a.write([{ s: appStore("marks"), k: "m", v: 1 }]);
      check((marks as CountedMap<unknown, unknown>).version > version, "a write counts");
      await fails(a.write([{ s: appStore("other"), k: "m", v: 1 }]), (e) => (e as Error).message === "engine disk: no store app:other", "a store not opened");
      a.close();
    }),

    with_("standing, booted, files, names and remove", async ({ disks }) => {
      same(await disks.standing("fresh"), null, "a disk never written");
      const a = await disks.open(NAME);
      let closedCalls = 0;
      a.onClosed = () => closedCalls++;
      const file: Row = { kind: "file", id: "f1", values: { name: "a.png" }, mrev: 1, texts: {} };
      await a.write([putRow(file), putRow(note("n", 1)), { s: "pend", k: 1, v: pend(1) }, { s: "refused", k: 2, v: pend(2, "unsent", { reason: "x" }) }]);
      check((await disks.booted(NAME)) === false, "not booted without meta");
      await a.write([{ s: "meta", k: "meta", v: { device: "dev", nextN: 1, nextK: 3, cursor: 1, booted: true } }]);
      check(await disks.booted(NAME), "booted");
      const standing = await disks.standing(NAME);
      check(standing?.fenced === false, "an open disk's standing");
      const files = await disks.files(NAME);
      same(files.rows, [file], "the file rows");
      same(files.owed, [{ id: "n1" }, { id: "n2" }], "the owed changes' arguments");
      check((await disks.exists(NAME)) === true, "exists");
      const names = await disks.names();
      check(names === null || names.includes(NAME), "named");
      await disks.remove(NAME);
      check((await disks.exists(NAME)) === false, "removed");
      await a.refresh();
      await fails(a.write([putRow(note("x", 1))]), (e) => e instanceof DiskClosed, "a write to a removed disk");
      check(closedCalls === 1, `onClosed once (${closedCalls})`);
    }),

    with_("words kept out of RAM are read by key", async ({ disks }) => {
      const a = await disks.open(NAME);
      if (a.readTexts === undefined) return a.close();
      const key = textKey("note", "n", "body");
      await a.write([{ s: "texts", k: key, v: "the words" }]);
      const read = await a.readTexts([key, textKey("note", "missing", "body")]);
      same([...read], [[key, "the words"]], "the words read, missing keys left out");
      a.close();
    }),
  ];
}

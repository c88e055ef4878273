// The IndexedDB disk's own rules beyond the shared contract, under fake-indexeddb: stores added
// at the next version, connections the browser closes, looking without making, writers' names,
// journal trimming, typing told sparingly, catch-up retries, and copying one shelf into another.
import "fake-indexeddb/auto";
import { forceCloseDatabase, IDBFactory } from "fake-indexeddb";
import { afterEach, describe, expect, it, vi } from "vitest";

import { DeviceFullError, DiskStale, JOURNAL_MAX_BYTES, TAB_QUIET_MS, type Pend } from "../../../../shared/src/engine/disk/contract";
import { rowKey, type Row } from "../../../../shared/src/engine/model";
import { platformChannel } from "./channel";
import { openToRead, req } from "./idb";
import { IdbDisk } from "./idbDisk";
import { IdbDisks } from "./idbDisks";
import { faultyIdb } from "./idbTestbed.test-support";
import { JOURNAL, TABS, writerName } from "./records";

const NAME = "tg-engine:acc:SHELF";
const note = (id: string, mrev = 1): Row => ({ kind: "note", id, values: { title: id }, mrev, texts: {} });
const put = (row: Row) => ({ s: "rows", k: rowKey(row.kind, row.id), v: row });
const pend = (k: number, extra: Partial<Pend> = {}): Pend => ({ k, mid: `dev.${k}`, name: "note.edit", args: { id: `n${k}` }, state: "unsent", at: 1, ...extra });
const forceClose = (db: IDBDatabase): void => forceCloseDatabase(db as never);

function profile(clock = { t: 1_800_000_000_000 }) {
  const base = new IDBFactory();
  const disks = new IdbDisks({ factory: base, now: () => clock.t, channel: undefined });
  return { base, disks, clock };
}

async function storeOf(factory: IDBFactory, name: string, store: string): Promise<[IDBValidKey[], unknown[]]> {
  const db = (await openToRead(factory, name)) as IDBDatabase;
  try {
    const os = db.transaction([store], "readonly").objectStore(store);
    return [await req(os.getAllKeys()), await req(os.getAll())];
  } finally {
    db.close();
  }
}

afterEach(() => {
  vi.useRealTimers();
});

describe("opening and the connection", () => {
  it("adds a missing app store at the next version, keeping what was written", async () => {
    const { base, disks } = profile();
    const a = await disks.open(NAME);
    await a.write([put(note("a"))]);
    a.close();
    const b = await disks.open(NAME, { apps: ["marks"] });
    expect(b.stores).toContain("app:marks");
    expect(b.mem.rows?.has(rowKey("note", "a"))).toBe(true);
    await b.write([{ s: "app:marks", k: "m", v: 1 }]);
    b.close();
    const db = (await openToRead(base, NAME)) as IDBDatabase;
    expect(db.version).toBe(2);
    db.close();
  });

  it("reopens a connection the browser closed before the next write; a write lost with it that did not land is stale", async () => {
    const { base } = profile();
    const { factory, arm } = faultyIdb(base, forceClose);
    const disks = new IdbDisks({ factory, channel: undefined });
    const a = await disks.open(NAME);
    await a.write([put(note("a"))]);
    arm("lost before");
    await expect(a.write([put(note("b"))])).rejects.toBeInstanceOf(DiskStale);
    await a.write([put(note("c"))]);
    const reader = await disks.open(NAME);
    expect([...(reader.mem.rows?.keys() ?? [])].sort()).toEqual([rowKey("note", "a"), rowKey("note", "c")]);
    // A connection dropped between writes is reopened too.
    reader.close();
    const db = (a as unknown as { db: IDBDatabase }).db;
    forceClose(db);
    await new Promise((r) => setImmediate(r));
    await a.write([put(note("d"))]);
    expect(a.mem.rows?.has(rowKey("note", "d"))).toBe(true);
    a.close();
  });

  it("a full device is DeviceFullError and lands nothing", async () => {
    const { base } = profile();
    const { factory, arm } = faultyIdb(base, forceClose);
    const a = await new IdbDisks({ factory, channel: undefined }).open(NAME);
    arm("full");
    await expect(a.write([put(note("a"))])).rejects.toBeInstanceOf(DeviceFullError);
    expect(a.mem.rows?.size).toBe(0);
    a.close();
  });

  it.each<[string, (d: IdbDisks) => Promise<unknown>, unknown]>([
    ["owing", (d) => d.owing(NAME), undefined],
    ["standing", (d) => d.standing(NAME), null],
    ["booted", (d) => d.booted(NAME), false],
    ["files", (d) => d.files(NAME), { rows: [], owed: [] }],
    ["pending", (d) => d.pending(NAME), []],
    ["unfence", (d) => d.unfence(NAME), false],
    ["exists", (d) => d.exists(NAME), false],
  ])("%s of a missing database answers absent and makes no database", async (_, run, want) => {
    const { disks } = profile();
    expect(await run(disks)).toEqual(want);
    expect(await disks.names()).toEqual([]);
  });

  it("names writers by the time in base 36, a dash and 8 base-36 characters", () => {
    for (let i = 0; i < 50; i++) expect(writerName(Date.now() + i)).toMatch(/^[0-9a-z]+-[0-9a-z]{8}$/);
  });
});

describe("the journal and the writers' marks", () => {
  it("keeps what a writer behind still needs, and forgets it once that writer is quiet for ten minutes", async () => {
    const { base, disks, clock } = profile();
    const a = await disks.open(NAME);
    const b = await disks.open(NAME);
    await a.write([put(note("x"))]);
    await a.write([put(note("y"))]);
    expect((await storeOf(base, NAME, JOURNAL))[0]).toEqual([1, 2]);
    clock.t += TAB_QUIET_MS;
    await a.write([put(note("z"))]);
    expect((await storeOf(base, NAME, JOURNAL))[0]).toEqual([]);
    expect((await storeOf(base, NAME, TABS))[0]).toEqual([a.writer]);
    // The quiet writer reads everything again and is whole.
    await b.refresh();
    expect([...(b.mem.rows?.keys() ?? [])].length).toBe(3);
    a.close();
    b.close();
  });

  it("drops the oldest entries once the running bytes pass 256 KiB, never the newest", async () => {
    const { base, disks } = profile();
    const a = await disks.open(NAME);
    const b = await disks.open(NAME);
    const id = (i: number) => `n${i}-`.padEnd(20_000, "x");
    for (let i = 0; i < 20; i++) await a.write([put(note(id(i)))]);
    const [gens, entries] = await storeOf(base, NAME, JOURNAL);
    const last = entries[entries.length - 1] as { b: number };
    expect(gens[gens.length - 1]).toBe(20);
    expect(last.b).toBeGreaterThan(JOURNAL_MAX_BYTES);
    for (const e of entries.slice(0, -1)) expect((e as { b: number }).b).toBeGreaterThan(last.b - JOURNAL_MAX_BYTES);
    expect(gens.length).toBeLessThan(20);
    await b.refresh();
    expect(b.mem.rows?.size).toBe(20);
    a.close();
    b.close();
  });

  it("keeps writing alone once the running bytes passed 256 KiB", async () => {
    const { disks } = profile();
    const a = await disks.open(NAME);
    for (let i = 0; i < 20; i++) await a.write([put(note(`alone${i}-`.padEnd(20_000, "x")))]);
    expect(a.mem.rows?.size).toBe(20);
    a.close();
  });
});

describe("talking to the other tabs", () => {
  it("tells typing at most once per 500 ms, and kicks with their urgency", async () => {
    const clock = { t: 1_800_000_000_000 };
    const base = new IDBFactory();
    const disks = new IdbDisks({ factory: base, now: () => clock.t, channel: platformChannel });
    const a = await disks.open(NAME);
    const b = await disks.open(NAME);
    const heard: string[] = [];
    b.onEditing = (at) => heard.push(`editing ${at}`);
    b.onKick = (urgent) => heard.push(`kick ${urgent}`);
    a.editing(1);
    clock.t += 499;
    a.editing(2);
    clock.t += 1;
    a.editing(3);
    a.kick(true);
    await vi.waitFor(() => expect(heard).toEqual(["editing 1", "editing 3", "kick true"]));
    // A write is heard and caught up without asking.
    const external: string[][] = [];
    b.onExternal = (keys) => external.push([...keys]);
    await a.write([put(note("heard"))]);
    await vi.waitFor(() => expect(external).toEqual([[rowKey("note", "heard")]]));
    a.close();
    b.close();
  });

  it("retries a failed catch-up after 1, 2, 4 … 30 s", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const base = new IDBFactory();
    let failing = false;
    const factory = new Proxy(base, {
      get(t, p) {
        if (p !== "open") return (Reflect.get(t, p, t) as (...a: unknown[]) => unknown).bind(t);
        return (name: string, version?: number) => {
          const request = version === undefined ? t.open(name) : t.open(name, version);
          return new Proxy(request, {
            get(r, q) {
              if (q === "result" && r.readyState === "done" && r.error === null) {
                const db = r.result;
                return new Proxy(db, {
                  get(d, s) {
                    if (s === "transaction") {
                      return (stores: string[], mode: IDBTransactionMode, o?: IDBTransactionOptions) => {
                        if (failing && mode === "readonly") throw new DOMException("refused", "UnknownError");
                        return d.transaction(stores, mode, o);
                      };
                    }
                    const v = Reflect.get(d, s, d) as unknown;
                    return typeof v === "function" ? (v as (...a: unknown[]) => unknown).bind(d) : v;
                  },
                  set: (d, s, v) => Reflect.set(d, s, v, d),
                });
              }
              const v = Reflect.get(r, q, r) as unknown;
              return typeof v === "function" ? (v as (...a: unknown[]) => unknown).bind(r) : v;
            },
            set: (r, q, v) => Reflect.set(r, q, v, r),
          });
        };
      },
    });
    const lines: string[] = [];
    const a = await IdbDisk.open(NAME, { factory, now: Date.now, log: (line) => lines.push(line) });
    failing = true;
    await a.refresh();
    const delays = (): number[] => lines.map((l) => Number(/in (\d+) ms/.exec(l)?.[1]));
    for (const ms of [1_000, 2_000, 4_000, 8_000, 16_000, 30_000]) {
      expect(delays().at(-1)).toBe(ms);
      await vi.advanceTimersByTimeAsync(ms);
      await vi.waitFor(() => expect(lines.length).toBeGreaterThan(delays().indexOf(ms)));
    }
    expect(delays()).toEqual([1_000, 2_000, 4_000, 8_000, 16_000, 30_000, 30_000]);
    expect(lines[0]).toBe(`[engine] Could not read another tab's changes to ${NAME}; trying again in 1000 ms`);
    failing = false;
    await vi.advanceTimersByTimeAsync(30_000);
    a.close();
  });
});

describe("copying a shelf's database into another", () => {
  const SRC = "tg-engine:device-person:DEVICE";
  const DST = "tg-engine:acc:SHELF";

  async function source(disks: IdbDisks): Promise<void> {
    const s = await disks.open(SRC, { apps: ["marks"] });
    await s.write([put(note("a")), { s: "texts", k: "note\0a\0body", v: "words" }, { s: "meta", k: "meta", v: { device: "src", nextN: 1, nextK: 3, cursor: 0 } }, { s: "pend", k: 1, v: pend(1, { mid: "src.1" }) }, { s: "pend", k: 2, v: pend(2, { mid: "src.2", local: { workspaceDependsOn: ["src.1"] } }) }, { s: "app:marks", k: "m", v: { on: true } }]);
    s.close();
  }

  it("answers none without a source, copied into nothing, copied_before the second time", async () => {
    const { disks } = profile();
    expect(await disks.copy(SRC, DST, {})).toBe("none");
    expect(await disks.exists(DST)).toBe(false);
    await source(disks);
    const seen: string[] = [];
    expect(await disks.copy(SRC, DST, { transform: (s, k, v) => (seen.push(s), s === "texts" ? undefined : v), removing: (run) => run() })).toBe("copied");
    expect(seen[0]).toBe("pend");
    const t = await disks.open(DST, { apps: ["marks"] });
    expect(t.mem.rows?.get(rowKey("note", "a"))).toEqual(note("a"));
    expect(t.mem.texts?.size).toBe(0);
    expect(t.mem["app:marks"]?.get("m")).toEqual({ on: true });
    expect([...(t.mem.pend?.keys() ?? [])]).toEqual([1, 2]);
    await t.write([put(note("after"))]);
    t.close();
    expect((await disks.standing(SRC))?.fenced).toBe(true);
    expect(await disks.copy(SRC, DST, {})).toBe("copied_before");
  });

  it("joins onto a target with changes of its own, numbering the source's after them", async () => {
    const { disks } = profile();
    await source(disks);
    const t = await disks.open(DST, { apps: ["marks"] });
    await t.write([{ s: "meta", k: "meta", v: { device: "dst", nextN: 1, nextK: 6, cursor: 4 } }, { s: "pend", k: 5, v: pend(5, { mid: "dst.5" }) }]);
    const heard: boolean[] = [];
    t.onExternal = (_, pendMoved) => heard.push(pendMoved);
    expect(await disks.copy(SRC, DST, {})).toBe("joined");
    await t.refresh();
    const queue = [...((t.mem.pend as Map<number, Pend>).values())].sort((x, y) => x.k - y.k);
    expect(queue.map((p) => [p.k, p.mid])).toEqual([[5, "dst.5"], [6, "dst.6"], [7, "dst.7"]]);
    expect(queue[2]?.local).toEqual({ workspaceDependsOn: ["dst.6"] });
    expect(heard).toEqual([true]);
    expect(await disks.copy(SRC, DST, {})).toBe("copied_before");
    t.close();
  });

  it("an aborted copy leaves the source whole and no target", async () => {
    const { base } = profile();
    const { factory, arm } = faultyIdb(base, forceClose);
    const disks = new IdbDisks({ factory, channel: undefined });
    await source(disks);
    arm("full");
    await expect(disks.copy(SRC, DST, {})).rejects.toBeInstanceOf(DeviceFullError);
    expect(await disks.exists(DST)).toBe(false);
    expect(await disks.unfence(SRC)).toBe(true);
    const s = await disks.open(SRC, { apps: ["marks"] });
    expect(s.mem.rows?.size).toBe(1);
    expect(s.mem.texts?.size).toBe(1);
    expect(s.owes().pending.map((p) => p.k)).toEqual([1, 2]);
    s.close();
  });
});

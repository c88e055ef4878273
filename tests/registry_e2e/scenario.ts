// The page's shelf storage in two real windows of one browser profile, run by a test build of
// the program. The main window runs the engine disk contract on WebKit's IndexedDB (one line a
// case), opens the second window, and drives it over a BroadcastChannel of its own:
//
//   main ──"e2e-registry"──► second:  write · watch a database · lead a shelf · rows
//   main:  a write the window had not heard of is stale, then lands after catching up
//          deleting a database closes the other window's disk once
//          the second window leads; a gesture made in main reaches its transport
//          the second window's web process is ended; main resends the same request bytes
//          a shelf kept on this device, written from both windows through the local transport:
//          the leading window's web process is ended mid-commit, the other takes over, and
//          the shelf's log holds every change once while both windows' rows equal the store's
//
// The page's content policy admits no service yet, so each window's transport is a door inside
// the page whose commits note their bytes with the program and never answer.

import { diskContract } from "../../shared/src/engine/disk/contract.test-support";
import { DiskStale } from "../../shared/src/engine/disk/contract";
import { LocalDoor } from "../../shared/src/engine/device/sync.test-support";
import { rowKey } from "../../shared/src/engine/model";
import { testApp } from "../../shared/src/engine/testApp.test-support";
import type { Transport } from "../../shared/src/engine/device";
import type { Row } from "../../shared/src/engine/model";
import { testKinds } from "../../shared/src/engine/testApp.test-support";
import { canonicalJson } from "../../shared/src/canonicalJson";
import { platformIdb } from "../../src/lib/engine/idb/idb";
import { IdbDisks } from "../../src/lib/engine/idb/idbDisks";
import { offlineRegistry, ShelfStore } from "../../src/lib/engine/offline";
import { idbTestbed } from "../../src/lib/engine/idb/idbTestbed.test-support";
import { DeviceRegistry } from "../../src/lib/engine/registry/registry";

type Check = { name: string; ok: boolean; detail?: string };
type Bridge = { invoke(command: string, args?: unknown): Promise<unknown> };
const bridge = (globalThis as { __TG_INTERNALS__?: Bridge }).__TG_INTERNALS__ as Bridge;

const ACCOUNT = "e2e";
const SHELF = "0ABCDEFGHJKMN";
const RPC = "e2e-registry";
const OFFLINE_PERSON = "e2e-device";
const OFFLINE_SHELF = "0DEVICESHE1F0";
const row = (id: string) => ({ s: "rows", k: rowKey("note", id), v: { kind: "note", id, values: { title: id }, mrev: 1, texts: {} } });
const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));
const describe = (e: unknown): string => (e instanceof Error ? `${e.message}\n${e.stack ?? ""}` : String(e));

async function until<T>(what: () => Promise<T | undefined> | T | undefined, ms: number): Promise<T | undefined> {
  const end = Date.now() + ms;
  for (;;) {
    const got = await what();
    if (got !== undefined) return got;
    if (Date.now() > end) return undefined;
    await sleep(100);
  }
}

/** A door inside the page whose commits note their bytes with the program and never answer. */
function standIn(window: string): Transport {
  const door = new LocalDoor(testApp).transport();
  return {
    ...door,
    commit: (body) => {
      void bridge.invoke("e2e_note", { key: "commits", value: { window, body } });
      return new Promise(() => undefined);
    },
  };
}

function registry(window: string): DeviceRegistry {
  const r = new DeviceRegistry({ account: ACCOUNT, transport: () => standIn(window), app: testApp });
  r.start();
  return r;
}

function offline(): DeviceRegistry {
  const r = offlineRegistry({ person: OFFLINE_PERSON, app: testApp });
  r.start();
  return r;
}

/** A shelf's note rows as canonical JSON, in id order, without field revisions (they fold differently along different roads). */
function notesOf(rows: readonly Row[]): string {
  const bare = rows.map(({ frev: _frev, ...rest }) => rest).sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  return canonicalJson(bare);
}

// Where two canonical texts part, with a little of each around it.
function firstDifference(a: string, b: string): string {
  let at = 0;
  while (at < a.length && at < b.length && a[at] === b[at]) at++;
  const from = Math.max(0, at - 80);
  return `at ${at} of ${a.length}/${b.length}: …${a.slice(from, at + 120)} | …${b.slice(from, at + 120)}`;
}

async function deleteAll(): Promise<void> {
  for (const d of await indexedDB.databases()) {
    if (d.name !== undefined && (d.name.startsWith("tg-engine:contract") || /^t\d$/.test(d.name) || d.name === "fresh" || d.name === "missing")) {
      await new Promise<void>((resolve) => {
        const q = indexedDB.deleteDatabase(d.name as string);
        q.onsuccess = q.onerror = q.onblocked = () => resolve();
      });
    }
  }
}

// ---- the second window: does what main asks ------------------------------------------------

async function second(): Promise<void> {
  const channel = new BroadcastChannel(RPC);
  const disks = new IdbDisks();
  const open = new Map<string, Awaited<ReturnType<IdbDisks["open"]>>>();
  const closedCount = new Map<string, number>();
  let led: DeviceRegistry | undefined;
  let offlineLed: DeviceRegistry | undefined;
  const ops: Record<string, (a: Record<string, unknown>) => Promise<unknown>> = {
    write: async ({ name, id }) => {
      const d = open.get(name as string) ?? (await disks.open(name as string));
      open.set(name as string, d);
      await d.refresh();
      d.settle(d.epoch);
      await d.write([row(id as string)]);
      return true;
    },
    watch: async ({ name }) => {
      const d = await disks.open(name as string);
      closedCount.set(name as string, 0);
      d.onClosed = () => closedCount.set(name as string, (closedCount.get(name as string) ?? 0) + 1);
      open.set(name as string, d);
      return true;
    },
    closed: async ({ name }) => {
      await until(() => ((closedCount.get(name as string) ?? 0) > 0 ? true : undefined), 10_000);
      await sleep(300);
      return closedCount.get(name as string) ?? 0;
    },
    // Writes row after row, noting each with the program once it resolved, until the web process ends.
    crashWriter: async ({ name }) => {
      const d = await disks.open(name as string);
      for (let i = 0; ; i++) {
        const id = `w${Date.now().toString(36)}-${i}`;
        try {
          await d.write([row(id)]);
        } catch (e) {
          if (!(e instanceof DiskStale)) throw e;
          await d.refresh();
          d.settle(d.epoch);
          continue;
        }
        await bridge.invoke("e2e_note", { key: "crash", value: id });
      }
    },
    // Leads the shelf kept on this device (main has not opened it yet).
    offlineLead: async () => {
      offlineLed = offline();
      await offlineLed.keep(OFFLINE_SHELF);
      return (await until(() => (offlineLed?.driving().includes(OFFLINE_SHELF) === true ? true : undefined), 20_000)) ?? false;
    },
    // Makes notes one after another, noting each with the program once its commit is acknowledged, until the web process ends.
    offlineWriter: async ({ round }) => {
      const device = await (offlineLed as DeviceRegistry).keep(OFFLINE_SHELF);
      for (let i = 0; ; i++) {
        const id = `s${String(round)}-${i}`;
        const made = await device.gesture(() => device.engine.mutate("create", { id, texts: { body: `words of ${id}` } }), (o) => o.status === "applied");
        if (made.status !== "applied") throw new Error(`${id} was ${made.status}`);
        const landed = await until(async () => {
          await (offlineLed as DeviceRegistry).syncNow(OFFLINE_SHELF);
          return device.engine.owed().some((p) => p.mid === made.mid) ? undefined : true;
        }, 20_000);
        if (landed !== true) throw new Error(`${id} never landed`);
        await bridge.invoke("e2e_note", { key: "offline-acked", value: id });
      }
    },
    // Opens the shelf as a new window would and answers its acknowledged notes once nothing is owed.
    offlineRows: async () => {
      const r = offline();
      const device = await r.keep(OFFLINE_SHELF);
      const settled = await until(async () => {
        await r.syncNow(OFFLINE_SHELF);
        return device.engine.owed().length === 0 ? true : undefined;
      }, 30_000);
      const rows = notesOf(device.engine.ackedRows("note"));
      await r.dispose();
      return settled === true ? rows : "never settled";
    },
    lead: async () => {
      led = registry("second");
      await led.show(SHELF);
      return (await until(() => (led?.driving().includes(SHELF) === true ? true : undefined), 20_000)) ?? false;
    },
  };
  channel.onmessage = async (event: MessageEvent) => {
    const m = event.data as { to?: string; id?: number; op?: string; args?: Record<string, unknown> };
    if (m.to !== "second" || typeof m.op !== "string" || !Object.hasOwn(ops, m.op)) return;
    try {
      channel.postMessage({ reply: m.id, ok: true, value: await (ops[m.op] as (a: Record<string, unknown>) => Promise<unknown>)(m.args ?? {}) });
    } catch (e) {
      channel.postMessage({ reply: m.id, ok: false, error: describe(e) });
    }
  };
  channel.postMessage({ hello: "second" });
}

// ---- the main window: the contract, then the two-window checks -----------------------------

async function main(): Promise<void> {
  const checks: Check[] = [];
  const report = (more: Check[], done = false) => bridge.invoke("e2e_report", { done, checks: more });

  // The contract, one line a case; faults through the wrapped factory (an abort plus the close event).
  const forceClose = (db: IDBDatabase): void => {
    db.close();
    db.dispatchEvent(new Event("close"));
  };
  for (const c of diskContract(async () => {
    await deleteAll();
    // No channel: the contract's writers hear each other when they refresh, as it asks.
    return { ...idbTestbed(indexedDB, forceClose, () => undefined), done: deleteAll };
  })) {
    try {
      await c.run();
      checks.push({ name: "contract: " + c.name, ok: true });
    } catch (e) {
      checks.push({ name: "contract: " + c.name, ok: false, detail: describe(e) });
    }
  }
  await report(checks.splice(0));

  const channel = new BroadcastChannel(RPC);
  let nextId = 0;
  const waiting = new Map<number, (m: { ok: boolean; value?: unknown; error?: string }) => void>();
  let helloed: () => void = () => undefined;
  let hello = new Promise<void>((r) => (helloed = r));
  channel.onmessage = (event: MessageEvent) => {
    const m = event.data as { reply?: number; hello?: string; ok: boolean; value?: unknown; error?: string };
    if (m.hello === "second") {
      helloed();
      hello = new Promise<void>((r) => (helloed = r));
    }
    if (typeof m.reply === "number") waiting.get(m.reply)?.(m);
  };
  const ask = (op: string, args: Record<string, unknown> = {}): Promise<unknown> =>
    new Promise((resolve, reject) => {
      const id = ++nextId;
      waiting.set(id, (m) => (m.ok ? resolve(m.value) : reject(new Error(m.error))));
      channel.postMessage({ to: "second", id, op, args });
    });
  const step = async (name: string, body: () => Promise<boolean | string>) => {
    try {
      const got = await body();
      checks.push({ name, ok: got === true, ...(got === true ? {} : { detail: String(got) }) });
    } catch (e) {
      checks.push({ name, ok: false, detail: describe(e) });
    }
    await report(checks.splice(0));
  };

  const secondLoaded = hello;
  await bridge.invoke("e2e_open_second");
  await secondLoaded;

  await step("a write the window has not heard of is stale, then lands after catching up", async () => {
    const name = "tg-engine:e2e:STALE";
    const quiet = new IdbDisks({ channel: undefined });
    const a = await quiet.open(name);
    await ask("write", { name, id: "theirs" });
    const first = await a.write([row("mine")]).then(
      () => "landed",
      (e: unknown) => (e instanceof DiskStale ? "stale" : describe(e)),
    );
    await a.refresh();
    a.settle(a.epoch);
    await a.write([row("mine")]);
    const both = a.mem.rows?.has(rowKey("note", "theirs")) === true && a.mem.rows?.has(rowKey("note", "mine")) === true;
    a.close();
    return first === "stale" && both ? true : `first write ${first}, both rows ${both}`;
  });

  await step("deleting the database closes the other window's disk once", async () => {
    const name = "tg-engine:e2e:DELETED";
    await ask("watch", { name });
    await new IdbDisks().remove(name);
    const closed = await ask("closed", { name });
    return closed === 1 ? true : `closed ${String(closed)} times`;
  });

  const mine = registry("main");
  let sentBySecond: string | undefined;
  await step("one window drives, and a gesture made in the other reaches the leading window's transport", async () => {
    if ((await ask("lead")) !== true) return "the second window did not lead";
    const device = await mine.show(SHELF);
    if (device === null) return "no device";
    if (mine.driving().includes(SHELF)) return "both windows lead";
    const made = await device.gesture(() => device.engine.mutate("create", { id: "from-main" }), (o) => o.status === "applied");
    if (made.status !== "applied") return "the gesture was " + made.status;
    sentBySecond = await until(async () => {
      const notes = (await bridge.invoke("e2e_notes", { key: "commits" })) as { window: string; body: string }[];
      return notes.find((n) => n.window === "second" && n.body.includes(made.mid))?.body;
    }, 30_000);
    return sentBySecond !== undefined ? true : "the leading window's transport never got it";
  });

  await step("when the leader's web process is ended, the other window resends the same request bytes within 30 s", async () => {
    if (sentBySecond === undefined) return "nothing was sent to resend";
    await bridge.invoke("e2e_terminate", { label: "second" });
    const resent = await until(async () => {
      const notes = (await bridge.invoke("e2e_notes", { key: "commits" })) as { window: string; body: string }[];
      return notes.find((n) => n.window === "main")?.body;
    }, 30_000);
    if (resent === undefined) return "main never sent";
    return resent === sentBySecond ? true : `other bytes: ${resent.slice(0, 200)} vs ${sentBySecond.slice(0, 200)}`;
  });

  await step("crash: a writer's web process ended at random 10 times; a fresh window holds every reported write, no journal entry above the fence, and lands a new write", async () => {
    const name = "tg-engine:e2e:CRASH";
    for (let round = 0; round < 10; round++) {
      const loaded = hello;
      await bridge.invoke("e2e_reload", { label: "second" });
      await loaded;
      const before = ((await bridge.invoke("e2e_notes", { key: "crash" })) as string[]).length;
      void ask("crashWriter", { name }).catch(() => undefined);
      // At least one write reported, then ended at a random moment of the next ones.
      await until(async () => (((await bridge.invoke("e2e_notes", { key: "crash" })) as string[]).length > before ? true : undefined), 20_000);
      await sleep(Math.random() * 300);
      await bridge.invoke("e2e_terminate", { label: "second" });
    }
    const reported = (await bridge.invoke("e2e_notes", { key: "crash" })) as string[];
    const fresh = await new IdbDisks({ channel: undefined }).open(name);
    const missing = reported.filter((id) => fresh.mem.rows?.has(rowKey("note", id)) !== true);
    const db = await new Promise<IDBDatabase>((resolve, reject) => {
      const q = indexedDB.open(name);
      q.onsuccess = () => resolve(q.result);
      q.onerror = () => reject(q.error);
    });
    const tx = db.transaction(["fence", "journal"], "readonly");
    const fence = await new Promise<{ gen: number }>((r) => {
      const q = tx.objectStore("fence").get("f");
      q.onsuccess = () => r(q.result as { gen: number });
    });
    const gens = await new Promise<number[]>((r) => {
      const q = tx.objectStore("journal").getAllKeys();
      q.onsuccess = () => r(q.result as number[]);
    });
    db.close();
    const above = gens.filter((g) => g > fence.gen);
    await fresh.write([row("after-the-crashes")]);
    fresh.close();
    if (reported.length < 10) return `only ${reported.length} writes reported`;
    return missing.length === 0 && above.length === 0 ? true : `missing ${missing.join(",")}; journal above the fence ${above.join(",")}`;
  });

  await step("a shelf kept on this device: the leading window's web process is ended mid-commit 4 times; the other takes over, the log holds every change once, and both windows' rows equal the store's", async () => {
    const idb = platformIdb();
    if (idb === undefined) return "no IndexedDB";
    (await ShelfStore.open(idb, OFFLINE_SHELF, testKinds, true)).close();
    const mainMade: string[] = [];
    let mainRows = "";
    for (let round = 0; round < 4; round++) {
      const loaded = hello;
      await bridge.invoke("e2e_reload", { label: "second" });
      await loaded;
      if ((await ask("offlineLead")) !== true) return `round ${round}: the second window did not lead`;
      const mine = offline();
      const device = await mine.keep(OFFLINE_SHELF);
      if (mine.driving().includes(OFFLINE_SHELF)) return `round ${round}: both windows lead`;
      const before = ((await bridge.invoke("e2e_notes", { key: "offline-acked" })) as string[]).length;
      void ask("offlineWriter", { round }).catch((e: unknown) => bridge.invoke("e2e_note", { key: "offline-writer", value: describe(e) }));
      // Main writes too: its gestures go to the leading window's transport.
      for (let i = 0; i < 3; i++) {
        const id = `m${round}-${i}`;
        const made = await device.gesture(() => device.engine.mutate("create", { id, texts: { body: `words of ${id}` } }), (o) => o.status === "applied");
        if (made.status !== "applied") return `${id} was ${made.status}`;
        mainMade.push(id);
      }
      await until(async () => (((await bridge.invoke("e2e_notes", { key: "offline-acked" })) as string[]).length >= before + 3 ? true : undefined), 20_000);
      await sleep(Math.random() * 200);
      await bridge.invoke("e2e_terminate", { label: "second" });
      const tookOver = await until(() => (mine.driving().includes(OFFLINE_SHELF) ? true : undefined), 30_000);
      if (tookOver !== true) return `round ${round}: main never took over`;
      const settled = await until(async () => {
        await mine.syncNow(OFFLINE_SHELF);
        return device.engine.owed().length === 0 ? true : undefined;
      }, 30_000);
      if (settled !== true) return `round ${round}: main's changes never landed`;
      // One read begun after everything settled: a read already under way when the last change
      // landed is shared by the calls above and may end before that change.
      await mine.syncNow(OFFLINE_SHELF);
      mainRows = notesOf(device.engine.ackedRows("note"));
      await mine.dispose();
    }
    const loaded = hello;
    await bridge.invoke("e2e_reload", { label: "second" });
    await loaded;
    const secondRows = await ask("offlineRows");

    const store = await ShelfStore.open(idb, OFFLINE_SHELF, testKinds, false);
    await store.head();
    const mids: string[] = [];
    await store.newestFirst((entry) => {
      mids.push(entry.mutation.id);
      return true;
    });
    const storedRows = [...(store.source.all?.("note") ?? [])];
    const stored = notesOf(storedRows);
    const ids = new Set(storedRows.map((r) => r.id));
    store.close();
    const acked = (await bridge.invoke("e2e_notes", { key: "offline-acked" })) as string[];
    const lost = [...acked, ...mainMade].filter((id) => !ids.has(id));
    const twice = mids.filter((m, i) => mids.indexOf(m) !== i);
    if (acked.length < 12) {
      const why = [...((await bridge.invoke("e2e_notes", { key: "offline-writer" })) as string[])];
      return `only ${acked.length} acknowledged writes of the second window: ${why.join(" | ")}`;
    }
    if (lost.length > 0) return `lost: ${lost.join(",")}`;
    if (twice.length > 0) return `in the log twice: ${twice.join(",")}`;
    if (mainRows !== stored) return `main's acknowledged rows differ from the store's: ${firstDifference(mainRows, stored)}`;
    if (secondRows !== stored) return `the second window's rows differ from the store's: ${firstDifference(String(secondRows), stored)}`;
    return true;
  });

  // The stand-in's commits never answer, so the leader here is not stopped: the program ends.
  await report([], true);
}

void (async () => {
  try {
    const label = (await bridge.invoke("e2e_label")) as string;
    if (label === "main") await main();
    else if (label === "second") await second();
  } catch (e) {
    await bridge.invoke("e2e_report", { done: true, checks: [{ name: "the scenario ran", ok: false, detail: describe(e) }] });
  }
})();

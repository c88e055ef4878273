// A shelf's database copied into another's (a shelf kept on the device becoming a service shelf),
// or, when the target already has changes of its own, its queue joined onto the target's.
//
// The copy writes its target inside the upgrade transaction that makes it: an aborted copy (a
// full device, say) leaves no target at all, and the source, fenced first so that nobody writes
// it meanwhile, whole.

import {
  DeviceFullError,
  distinctKeys,
  isQuotaError,
  journalCost,
  STORES,
  type AdoptAnswer,
  type DiskKey,
  type Meta,
  type Pend,
} from "../../../../shared/src/engine/disk/contract";
import { joinQueue, relabelDependsOn } from "../../../../shared/src/engine/disk/joinQueue";
import { storedRow } from "../../../../shared/src/engine/disk/storedRow";
import type { JsonMap } from "../../../../shared/src/engine/model";
import { deleteDatabase, ended, openForWriting, reading, req, type IdbFactory } from "./idb";
import { readValue } from "./idbRead";
import { COPIED_KEY, FENCE, FENCE_KEY, fenceOf, JOURNAL, OWN_STORES, trimIn } from "./records";

/** What a copy writes of each item: the value, or undefined to leave it out. */
export type CopyTransform = (store: string, key: DiskKey, value: unknown) => unknown;
export type Relabel = (local: JsonMap | undefined, ids: ReadonlyMap<string, string>) => JsonMap | undefined;

export interface JoinOptions {
  transform?: CopyTransform;
  relabel?: Relabel;
}
export interface CopyOptions extends JoinOptions {
  /** Runs the copy under the registry's exclusive removal lock. */
  removing?: <T>(run: () => Promise<T>) => Promise<T>;
}

/** What the copy needs of the disks. */
export interface CopyDisks {
  readonly factory: IdbFactory;
  readonly now: () => number;
  exists(name: string): Promise<boolean>;
  fence(name: string, allow: () => boolean): Promise<{ closed: boolean }>;
  told(name: string, gen: number): void;
}

const same: CopyTransform = (_s, _k, v) => v;
const own = (s: string): boolean => (OWN_STORES as readonly string[]).includes(s);

/** A queue carried onto a target: its meta, changes, and app-store items. */
export interface CarriedQueue {
  meta?: Meta;
  pend: Pend[];
  refused: Pend[];
  apps: [string, DiskKey, unknown][];
}

/**
 * Inside a read-write transaction over every store of the target: joins the queue onto the
 * target's own as an ordinary write (generation plus one, keys journalled) and marks it copied
 * from `source`. "no_meta" when the target holds no meta (nothing written).
 */
export async function joinIn(tx: IDBTransaction, source: string, target: string, queue: CarriedQueue, relabel: Relabel, now: number): Promise<{ answer: "joined" | "copied_before" | "no_meta"; gen: number }> {
  const fenceStore = tx.objectStore(FENCE);
  const [fenceValue, copied, meta] = await Promise.all([req(fenceStore.get(FENCE_KEY)), req(fenceStore.get(COPIED_KEY)), req(tx.objectStore("meta").get("meta"))]);
  const fence = fenceOf(fenceValue);
  if ((copied as { from?: unknown } | undefined)?.from === source) return { answer: "copied_before", gen: fence.gen };
  if (fence.closed === true) throw new Error(`engine disk: ${target} was closed while it was joined into`);
  if (meta === undefined) return { answer: "no_meta", gen: fence.gen };
  const [pend, refused] = await Promise.all([req(tx.objectStore("pend").getAll()), req(tx.objectStore("refused").getAll())]);
  const joined = joinQueue(
    { meta: meta as Meta, pend: pend as Pend[], refused: refused as Pend[] },
    { ...(queue.meta === undefined ? {} : { meta: queue.meta }), pend: queue.pend, refused: queue.refused },
    relabel,
  );
  const puts: [string, DiskKey, unknown][] = [["meta", "meta", joined.meta]];
  for (const p of joined.pend) puts.push(["pend", p.k, p]);
  for (const p of joined.refused) puts.push(["refused", p.k, p]);
  puts.push(...queue.apps);
  for (const [s, k, v] of puts) tx.objectStore(s).put(v, k);
  const gen = fence.gen + 1;
  const keys = distinctKeys(puts.map(([s, k]) => [s, k] as const));
  const jb = (fence.jb ?? 0) + journalCost(keys);
  fenceStore.put({ gen, jb }, FENCE_KEY);
  fenceStore.put({ from: source }, COPIED_KEY);
  tx.objectStore(JOURNAL).put({ keys, b: jb }, gen);
  await trimIn(tx, "", gen, now, jb, gen);
  return { answer: "joined", gen };
}

/** Runs `body` in a read-write transaction; a quota error is DeviceFullError, other aborts `aborted`. */
export async function inWrite<T>(db: IDBDatabase, stores: readonly string[], aborted: string, body: (tx: IDBTransaction) => Promise<T>): Promise<T> {
  const tx = db.transaction([...stores], "readwrite", { durability: "strict" });
  const end = ended(tx);
  let inside: unknown;
  let answer: T | undefined;
  try {
    answer = await body(tx);
  } catch (e) {
    inside = e;
    try {
      tx.abort();
    } catch {
      // Already finished.
    }
  }
  const result = await end;
  if (inside === undefined && result.ok) return answer as T;
  const error = inside ?? (result.ok ? undefined : result.error);
  if (isQuotaError(error)) throw new DeviceFullError(error);
  if (error instanceof Error && error.message.startsWith("engine disk: ")) throw error;
  throw new Error(aborted);
}

type Look = "absent" | "mine" | "own" | "empty";

async function lookAt(factory: IdbFactory, source: string, target: string): Promise<Look> {
  try {
    return await reading<Look>(factory, target, "absent", async (db) => {
      const names = [...db.objectStoreNames];
      if (!names.includes(FENCE)) return "empty";
      const tx = db.transaction(names, "readonly");
      const fs = tx.objectStore(FENCE);
      const [fence, copied] = await Promise.all([req(fs.get(FENCE_KEY)), req(fs.get(COPIED_KEY))]);
      if ((copied as { from?: unknown } | undefined)?.from === source) return "mine";
      if (fenceOf(fence).closed === true) return "empty";
      const count = (s: string): Promise<number> => (names.includes(s) ? req(tx.objectStore(s).count()) : Promise.resolve(0));
      const [pend, refused, out, apps] = await Promise.all([
        names.includes("pend") ? req(tx.objectStore("pend").getAll()) : Promise.resolve([]),
        count("refused"),
        names.includes("meta") ? req(tx.objectStore("meta").count("out")) : Promise.resolve(0),
        Promise.all(names.filter((s) => s.startsWith("app:")).map(count)),
      ]);
      const owes = pend.some((p) => (p as Pend).state !== "done") || refused > 0 || out > 0 || apps.some((n) => n > 0);
      return owes ? "own" : "empty";
    });
  } catch {
    throw new Error("engine disk: a copy's target could not be read");
  }
}

/** Every store of a database but the disk's own, in row form, in one read. */
async function readSource(factory: IdbFactory, name: string): Promise<Map<string, [DiskKey, unknown][]>> {
  return reading(factory, name, new Map(), async (db) => {
    const names = [...db.objectStoreNames].filter((s) => !own(s));
    const tx = db.transaction(names, "readonly");
    const out = new Map<string, [DiskKey, unknown][]>();
    await Promise.all(
      names.map(async (s) => {
        const store = tx.objectStore(s);
        const [keys, values] = await Promise.all([req(store.getAllKeys()), req(store.getAll())]);
        out.set(
          s,
          keys.map((k, i) => [k as DiskKey, readValue(s, k as DiskKey, values[i])]),
        );
      }),
    );
    return out;
  });
}

/** Makes `name` at version 1 with `stores`, writing in the upgrade; fails when it already existed. */
function makeWith(factory: IdbFactory, name: string, stores: readonly string[], fill: (tx: IDBTransaction) => void): Promise<void> {
  return new Promise((resolve, reject) => {
    const request = factory.open(name, 1);
    let made = false;
    let failure: unknown;
    request.onupgradeneeded = (event) => {
      const tx = request.transaction as IDBTransaction;
      if (event.oldVersion !== 0) {
        failure = new Error(`engine disk: ${name} was made while it was copied into`);
        tx.abort();
        return;
      }
      made = true;
      try {
        for (const s of stores) request.result.createObjectStore(s);
        fill(tx);
      } catch (e) {
        failure = e;
        tx.abort();
      }
    };
    request.onsuccess = () => {
      request.result.close();
      if (made) resolve();
      else reject(new Error(`engine disk: ${name} was made while it was copied into`));
    };
    request.onerror = (event) => {
      event.preventDefault();
      const error = failure ?? request.error;
      if (isQuotaError(error)) reject(new DeviceFullError(error));
      else if (error instanceof Error && error.message.startsWith("engine disk: ")) reject(error);
      else reject(new Error("engine disk: the copy was aborted"));
    };
  });
}

/**
 * Copies `source` into `target`: "copied_before" when the target was copied from it already,
 * "none" when there is no source, "joined" when the target has changes of its own, else "copied".
 */
export async function copy(disks: CopyDisks, source: string, target: string, options: CopyOptions = {}): Promise<AdoptAnswer> {
  const run = async (): Promise<AdoptAnswer> => {
    const look = await lookAt(disks.factory, source, target);
    if (look === "mine") return "copied_before";
    if (!(await disks.exists(source))) return "none";
    if (look === "own") return join(disks, source, target, options);
    // Nobody writes an empty target while it is copied into.
    if (look === "empty") await disks.fence(target, () => true);
    await disks.fence(source, () => true);
    const stores = await readSource(disks.factory, source);
    if (look === "empty") await deleteDatabase(disks.factory, target);
    const transform = options.transform ?? same;
    const order = [...stores.keys()].sort((a, b) => (a === "pend" ? -1 : b === "pend" ? 1 : 0));
    await makeWith(disks.factory, target, [...new Set([...STORES, ...stores.keys()]), ...OWN_STORES], (tx) => {
      for (const s of order) {
        const store = tx.objectStore(s);
        for (const [k, v] of stores.get(s) ?? []) {
          const value = transform(s, k, v);
          if (value !== undefined) store.put(s === "rows" && typeof k === "string" ? storedRow(k, value) : value, k);
        }
      }
      tx.objectStore(FENCE).put({ gen: 1, jb: 0 }, FENCE_KEY);
      tx.objectStore(FENCE).put({ from: source }, COPIED_KEY);
    });
    disks.told(target, 1);
    return "copied";
  };
  return options.removing === undefined ? run() : options.removing(run);
}

/** Joins `source`'s queue (fenced first) onto `target`'s own changes. */
export async function join(disks: CopyDisks, source: string, target: string, options: JoinOptions = {}): Promise<"joined" | "copied_before"> {
  await disks.fence(source, () => true);
  const transform = options.transform ?? same;
  const stores = await readSource(disks.factory, source);
  const through = (s: string): [DiskKey, unknown][] => {
    const out: [DiskKey, unknown][] = [];
    for (const [k, v] of stores.get(s) ?? []) {
      const value = transform(s, k, v);
      if (value !== undefined) out.push([k, value]);
    }
    return out;
  };
  const meta = through("meta").find(([k]) => k === "meta")?.[1] as Meta | undefined;
  const queue: CarriedQueue = { pend: through("pend").map(([, v]) => v as Pend), refused: through("refused").map(([, v]) => v as Pend), apps: [] };
  if (meta !== undefined) queue.meta = meta;
  const apps = [...stores.keys()].filter((s) => s.startsWith("app:"));
  for (const s of apps) for (const [k, v] of through(s)) queue.apps.push([s, k, v]);
  const db = await openForWriting(disks.factory, target, [...STORES, ...apps, ...OWN_STORES]);
  try {
    const done = await inWrite(db, [...db.objectStoreNames], "engine disk: the join was aborted", async (tx) => {
      const joined = await joinIn(tx, source, target, queue, options.relabel ?? relabelDependsOn, disks.now());
      if (joined.answer === "no_meta") {
        if (queue.pend.length > 0 || queue.refused.length > 0) throw new Error(`engine disk: ${source} holds changes and no meta to number them by`);
        for (const [s, k, v] of queue.apps) tx.objectStore(s).put(v, k);
        tx.objectStore(FENCE).put({ from: source }, COPIED_KEY);
        return { answer: "joined" as const, gen: 0 };
      }
      return joined as { answer: "joined" | "copied_before"; gen: number };
    });
    if (done.gen > 0 && done.answer === "joined") disks.told(target, done.gen);
    return done.answer;
  } finally {
    db.close();
  }
}

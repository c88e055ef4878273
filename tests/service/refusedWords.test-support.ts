// The harness of the refused-words tests: the double running the notes app, device A as the
// page's own modules (its engine bound to the shelf cache, the local commit, the refusal keeper,
// a Rescued store over fake-indexeddb) and device B as a second engine on the same shelf.

import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { expect } from "vitest";
import { readNoteFile } from "../../shared/src/codec/noteFile";
import { DeviceEngine } from "../../shared/src/engine/device";
import type { JsonMap } from "../../shared/src/engine/model";
import { MemoryDevice } from "../../shared/src/engine/disk/memory";
import { notesApp } from "../../shared/src/notesApp/app";
import { accountTransport } from "../../src/lib/engine/transport/accountTransport";
import { AppDbs } from "../../src/lib/appDb";
import { configureLocalCommit, replicaSettled } from "../../src/lib/localCommit";
import { signInAs } from "../../src/lib/localCommit/shelf.test-support";
import { configureKeeper, installRefusalKeeper, resetKeeper, type KeeperPorts } from "../../src/lib/refusals";
import { RescuedStore, type RescuedEntry } from "../../src/lib/rescued";
import { shelfCacheBridge } from "../../src/lib/shelfCache";
import { cacheDeviceOf } from "../../src/lib/shelfCache/device.test-support";
import { forgetPageAddresses, pointPageAt } from "./pageSession.test-support";
import { startServiceDouble, type ServiceDouble } from "./serviceDouble";

const factory = new IDBFactory();

let double: ServiceDouble;
let shelfNo = 0;
export let store: RescuedStore;
let prefix = "0WRDS";

/** Starts the double and binds the keeper; each test file gives its shelves their own prefix (five characters). */
export async function startWords(shelfPrefix: string): Promise<ServiceDouble> {
  prefix = shelfPrefix;
  double = await startServiceDouble({ port: 0, app: notesApp, sessions: { T1: "u1" } });
  pointPageAt(double);
  installRefusalKeeper();
  return double;
}

export async function stopWords(): Promise<void> {
  await double.close();
  forgetPageAddresses();
}

/** Fresh ports and store for each test; the store's database may be given (a faulty one). */
export function freshKeeper(options: { factory?: IDBFactory; ports?: Partial<KeeperPorts> } = {}): RescuedStore {
  configureLocalCommit({});
  const f = options.factory ?? factory;
  const dbs = new AppDbs(() => f);
  store = new RescuedStore(() => dbs, () => undefined);
  resetKeeper();
  configureKeeper({ store, shelfName: () => "Work", ...options.ports });
  double.ctl.clearFaults();
  return store;
}

/** A fresh shelf id of the service's shape. */
export function newShelf(): string {
  const id = prefix + String(++shelfNo).padStart(8, "0");
  double.ctl.addShelf({ id, members: { u1: "owner" } });
  return id;
}

export const id = (tag: string, n: number): string => "0000000000000000000000" + tag + String(n).padStart(3, "0");

export interface Both {
  shelf: string;
  a: DeviceEngine;
  /** A's device: its next write can be made to fail. */
  aDevice: MemoryDevice;
  b: DeviceEngine;
  detach: () => void;
}

/** The door refuses every change of that name with the word. */
export function refuse(name: string, word: string): void {
  double.ctl.fault({ kind: "refuseName", name, word, route: "commit" });
}

/** The door takes every change again. */
export function allowAll(): void {
  double.ctl.clearFaults();
}

export async function engineOn(shelf: string, memory = new MemoryDevice(), pull = true): Promise<DeviceEngine> {
  const box: { engine?: DeviceEngine } = {};
  const net = accountTransport(shelf, () => box.engine?.device ?? "");
  const engine = await DeviceEngine.boot(await memory.open(shelf), notesApp, net, { surface: () => undefined, actor: { uid: "u1", role: "owner" } });
  box.engine = engine;
  if (pull) await engine.pull();
  return engine;
}

export async function open(options: { pullA?: boolean } = {}): Promise<Both> {
  const shelf = newShelf();
  signInAs("u1", shelf);
  const aDevice = new MemoryDevice();
  const a = await engineOn(shelf, aDevice, options.pullA !== false);
  shelfCacheBridge.attach(shelf, cacheDeviceOf(a));
  await shelfCacheBridge.hydrate(shelf);
  const b = await engineOn(shelf);
  return { shelf, a, aDevice, b, detach: () => shelfCacheBridge.detach(shelf) };
}

/** A sends and reads everything, and the keeper has done with what came back. */
export async function syncA(both: Both): Promise<void> {
  await both.a.push();
  await both.a.pull();
  await shelfCacheBridge.refresh(both.shelf);
  await replicaSettled();
  await shelfCacheBridge.settle(both.shelf);
}

export async function bDoes(both: Both, name: string, args: JsonMap): Promise<void> {
  await both.b.pull();
  const out = await both.b.mutate(name, args);
  expect(out.status).toBe("applied");
  await both.b.push();
  expect(both.b.refused()).toEqual([]);
}

export async function deleteNoteForGood(both: Both, noteId: string): Promise<void> {
  await bDoes(both, "bulk.trash", { items: { notes: [noteId] } });
  await both.b.pull();
  const record = shelfRecord(both.b, "note", noteId);
  await bDoes(both, "bulk.delete", { items: { notes: [noteId] }, revs: { notes: [record.rev] } });
}

export function shelfRecord(engine: DeviceEngine, kind: string, rowId: string): { rev: number } & Record<string, unknown> {
  const row = engine.ackedRow(kind, rowId);
  if (row === undefined) throw new Error("no row " + kind + " " + rowId);
  // The record's rev is the row's last seq.
  return { ...(row.values as Record<string, unknown>), rev: Math.max(row.mrev, ...Object.values(row.texts).map((t) => t.rev)) };
}

export async function entryOf(shelf: string, noteId: string): Promise<RescuedEntry | undefined> {
  return store.get("u1", shelf, noteId);
}

export function bodyOf(entry: RescuedEntry | undefined): string | undefined {
  if (entry?.markdown === undefined) return undefined;
  const read = readNoteFile(entry.markdown);
  return read.kind === "document" ? read.body : undefined;
}

/** No mutation id landed twice in the double's log. */
export function landedOnce(shelf: string): void {
  const ids = double.ctl.log({ shelf }).entries.map((e) => e.mutation.id);
  expect(new Set(ids).size).toBe(ids.length);
}



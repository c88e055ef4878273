// Shared pieces of the offline shelf tests: a transport per window over one fake IndexedDB and
// one profile of Web Locks, request bodies of the test app, and a replay of a log as the oracle
// every store must agree with.

import { applyEntry } from "../../../../shared/src/engine/apply";
import { commit } from "../../../../shared/src/engine/commit";
import { MemoryDoor } from "../../../../shared/src/engine/memoryDoor.test-support";
import type { Entry, Mutation, Row } from "../../../../shared/src/engine/model";
import { PlainStore } from "../../../../shared/src/engine/memorySource.test-support";
import { DOOR_TIME, owner, testApp, testKinds } from "../../../../shared/src/engine/testApp.test-support";
import { hashText } from "../../../../shared/src/hash";
import { ended } from "../idb/idb";
import { ixOf, pairsOf, STORES } from "./shelfDb";
import { LocksProfile } from "../registry/locks.test-support";
import { LocalTransport, type LocalTransportOptions } from "./localTransport";

export const PERSON = "u1";

export function windowOn(factory: IDBFactory, shelf: string, profile = new LocksProfile(), over: Partial<LocalTransportOptions> = {}): LocalTransport {
  return new LocalTransport(shelf, testKinds, { person: PERSON, app: testApp, stores: factory, locks: profile.tab(), now: () => DOOR_TIME, ...over });
}

export function body(device: string, n: number, mutations: Mutation[]): string {
  return JSON.stringify({ device, n, mutations });
}

/** The rows and words after landing the log's entries up to `seq`. */
export function replay(log: readonly Entry[], seq: number): PlainStore {
  const store = new PlainStore();
  for (const entry of log) if (entry.seq <= seq) applyEntry(store, entry, testKinds);
  return store;
}

/** A row without its field revisions (which fold differently along different roads). */
export function bare(row: Row): Omit<Row, "frev"> {
  const { frev: _frev, ...rest } = row;
  return rest;
}

/**
 * The benchmarks' reference for committing through the offline store: each request run by the
 * door over memory, then the same records put raw into `db` (a shelf database, indexes and all).
 */
export async function doorThenRawPuts(db: IDBDatabase, requests: readonly string[]): Promise<void> {
  const door = new MemoryDoor(testKinds);
  for (const text of requests) {
    const answer = await commit(door, testApp, JSON.parse(text) as never, owner, hashText(text), () => DOOR_TIME, {});
    const tx = db.transaction([...STORES], "readwrite", { durability: "strict" });
    const end = ended(tx);
    for (const e of answer.entries) {
      tx.objectStore("log").put({ seq: e.seq, entry: e, ...pairsOf(e) });
      for (const t of e.touched) {
        const row = door.source.row(t.kind, t.id);
        if (row !== undefined) tx.objectStore("rows").put({ kind: t.kind, id: t.id, row, ix: ixOf(testKinds, row) });
        tx.objectStore("words").put({ kind: t.kind, id: t.id, field: "body", words: door.source.text(t.kind, t.id, "body") ?? "" });
      }
    }
    tx.objectStore("meta").put({ key: "head", seq: door.seq, at: door.at, deleted: false });
    await end;
  }
}

// Shared pieces of the offline shelf tests: a transport per window over one fake IndexedDB and
// one profile of Web Locks, request bodies of the test app, and a replay of a log as the oracle
// every store must agree with.

import { applyEntry } from "../../../../shared/src/engine/apply";
import type { Entry, Mutation, Row } from "../../../../shared/src/engine/model";
import { PlainStore } from "../../../../shared/src/engine/memorySource.test-support";
import { DOOR_TIME, testApp, testKinds } from "../../../../shared/src/engine/testApp.test-support";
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

// Devices with leaders against the double, for Node tests and benchmarks: each device an engine
// on its own memory disk over the account transport, led by a `Leader` whose presence is always
// shown, with a real `ws` socket; every transport call counted.

import WebSocket from "ws";
import { MemoryDevice } from "../../shared/src/engine/disk/memory";
import { DeviceEngine } from "../../shared/src/engine/device";
import { testApp } from "../../shared/src/engine/testApp.test-support";
import { pointPageAt } from "./pageSession.test-support";
import { accountTransport, type AccountTransport } from "../../src/lib/engine/transport/accountTransport";
import { alwaysPresent, Leader, type LeaderSocket, type LeaderStatus } from "../../src/lib/engine/leader";
import { startServiceDouble, type ServiceDouble } from "./serviceDouble";

export interface LedDevice {
  engine: DeviceEngine;
  leader: Leader;
  net: AccountTransport;
  counts: { commit: number; log: number; rows: number; rowsWhole: number; ticket: number };
  opened: number;
  statuses: LeaderStatus[];
}

/** The double with one session for "u1" and the page's session pieces pointed at it. */
export async function leaderDouble(): Promise<ServiceDouble> {
  const double = await startServiceDouble({ port: 0, app: testApp, sessions: { T1: "u1" } });
  pointPageAt(double);
  return double;
}

let shelfNo = 0;

/** A fresh shelf of the service's id shape, "u1" its owner. */
export function freshShelf(double: ServiceDouble, prefix = "5"): string {
  shelfNo++;
  const id = prefix + String(shelfNo).padStart(12, "0");
  double.ctl.addShelf({ id, members: { u1: "owner" } });
  return id;
}

/** A device of the shelf with its leader started. */
export async function ledDevice(double: ServiceDouble, shelf: string, start = true): Promise<LedDevice> {
  const holder: Partial<LedDevice> = {};
  const counts = { commit: 0, log: 0, rows: 0, rowsWhole: 0, ticket: 0 };
  const base = accountTransport(shelf, () => holder.engine?.device ?? "", double.ws);
  const net: AccountTransport = {
    ...base,
    commit: (b) => (counts.commit++, base.commit(b)),
    log: (a) => (counts.log++, base.log(a)),
    rows: (c, s) => (counts.rows++, base.rows(c, s)),
    rowsWhole: (k, ids) => (counts.rowsWhole++, base.rowsWhole(k, ids)),
    ticket: (d) => (counts.ticket++, base.ticket(d)),
  };
  const device = new MemoryDevice();
  const disk = await device.open("shelf");
  // Ids from the platform's random source: each device must have its own.
  const engine = await DeviceEngine.boot(disk, testApp, net, { surface: () => undefined });
  holder.engine = engine;
  const leader = new Leader(engine, { ticket: net.ticket, socketUrl: net.socketUrl }, alwaysPresent, {
    socket: (url) => new WebSocket(url) as unknown as LeaderSocket,
  });
  const d: LedDevice = { engine, leader, net, counts, opened: 0, statuses: [] };
  leader.onSocketOpen = () => void (d.opened = Date.now());
  leader.onStatus = (s) => void d.statuses.push(s);
  if (start) leader.start();
  return d;
}

/** Waits until `done` holds, looking again on every turn of the event loop (30 s at most). */
export async function until(done: () => boolean | Promise<boolean>, what: string, ms = 30_000): Promise<void> {
  const end = Date.now() + ms;
  while (!(await done())) {
    if (Date.now() > end) throw new Error("waited in vain: " + what);
    await new Promise((r) => setTimeout(r, 5));
  }
}

// Leaders on fake time for tests: an engine on a memory disk over a door run in this process
// (with a script of commit answers first), a socket double the test drives by hand, and a
// presence the test turns.

import { hashText } from "../../../../shared/src/hash";
import { commit, offlineDoor, type CommitRequest } from "../../../../shared/src/engine/commit";
import { MemoryDevice } from "../../../../shared/src/engine/disk/memory";
import { DeviceEngine } from "../../../../shared/src/engine/device";
import { idsOf } from "../../../../shared/src/engine/device/engine.test-support";
import { DOOR_NOW, LocalDoor, scripted } from "../../../../shared/src/engine/device/sync.test-support";
import type { Transport } from "../../../../shared/src/engine/device/transport";
import { resolveUploads, type Upload, type UploadOutcome } from "../../../../shared/src/engine/uploads";
import { testApp } from "../../../../shared/src/engine/testApp.test-support";
import { FakeClock } from "./fakeClock.test-support";
import { Leader, type ServiceLeaderOptions } from "./leader";
import { LocalLeader } from "./local";
import type { Presence, PresenceHandlers } from "./presence";
import { SOCKET_OPEN, type LeaderSocket } from "./socket";
import type { LeaderPorts, LeaderStatus } from "./status";

/** A socket the test opens, feeds and closes. */
export class FakeSocket implements LeaderSocket {
  readyState = 0;
  readonly sent: Record<string, unknown>[] = [];
  closedBy: "leader" | "service" | undefined;
  onopen: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onclose: ((event: unknown) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  constructor(readonly url: string) {}
  send(data: string): void {
    if (this.readyState !== SOCKET_OPEN) throw new Error("not open");
    this.sent.push(JSON.parse(data) as Record<string, unknown>);
  }
  close(): void {
    this.readyState = 3;
    this.closedBy ??= "leader";
  }
  open(): void {
    this.readyState = SOCKET_OPEN;
    this.onopen?.({});
  }
  frame(message: unknown): void {
    this.onmessage?.({ data: typeof message === "string" ? message : JSON.stringify(message) });
  }
  serverClose(): void {
    this.readyState = 3;
    this.closedBy = "service";
    this.onclose?.({});
  }
}

/** A presence the test turns, calling the leader's handlers as a page would. */
export class TestPresence implements Presence {
  visible = true;
  connected = true;
  private handlers: PresenceHandlers[] = [];
  shown = (): boolean => this.visible;
  online = (): boolean => this.connected;
  listen = (h: PresenceHandlers): (() => void) => {
    this.handlers.push(h);
    return () => void (this.handlers = this.handlers.filter((x) => x !== h));
  };
  get listening(): number {
    return this.handlers.length;
  }
  hide(): void {
    this.visible = false;
    for (const h of this.handlers) h.visibility?.();
  }
  show(): void {
    this.visible = true;
    for (const h of this.handlers) h.visibility?.();
  }
  goOffline(): void {
    this.connected = false;
    for (const h of this.handlers) h.offline?.();
  }
  goOnline(): void {
    this.connected = true;
    for (const h of this.handlers) h.online?.();
  }
}

export interface Led {
  clock: FakeClock;
  door: LocalDoor;
  net: ReturnType<typeof scripted> & { uploads: UploadOutcome[]; calls: { log: number } };
  engine: DeviceEngine;
  device: MemoryDevice;
  leader: Leader;
  presence: TestPresence;
  sockets: FakeSocket[];
  tickets: number;
  statuses: LeaderStatus[];
  /** Moves fake time, letting the leader's work finish after each timer. */
  run(ms: number): Promise<void>;
}

/** A transport over the door that also takes uploads (answered from `uploads` first). */
function withUploadsAt(door: LocalDoor, under: Transport): Transport & { uploads: UploadOutcome[]; calls: { log: number } } {
  const held = new Map<string, string>();
  const uploads: UploadOutcome[] = [];
  const calls = { log: 0 };
  const t: Transport & { uploads: UploadOutcome[]; calls: { log: number } } = {
    ...under,
    uploads,
    calls,
    log: (after) => {
      calls.log++;
      return under.log(after);
    },
    upload: async (ups: readonly Upload[]) => {
      const next = uploads.shift();
      if (next !== undefined && next !== "ok") return next;
      for (const u of ups) held.set(u.digest, u.text);
      return "ok";
    },
    commit: (body) => {
      const request = resolveUploads(JSON.parse(body) as CommitRequest, (d) => held.get(d));
      return offlineDoor(() => commit(door.door, door.app, request, door.actor, hashText(body), () => DOOR_NOW, {}));
    },
  };
  return t;
}

export async function ledEngine(options: { ports?: LeaderPorts; leader?: ServiceLeaderOptions; random?: () => number; start?: boolean; door?: LocalDoor; clock?: FakeClock } = {}): Promise<Led> {
  const clock = options.clock ?? new FakeClock();
  const door = options.door ?? new LocalDoor(testApp);
  const net = scripted(withUploadsAt(door, door.transport())) as Led["net"];
  const device = new MemoryDevice();
  const disk = await device.open("shelf");
  const engine = await DeviceEngine.boot(disk, testApp, net, { now: clock.now, newId: idsOf(device), surface: () => undefined });
  const presence = new TestPresence();
  const sockets: FakeSocket[] = [];
  const led: Partial<Led> = { clock, door, net, engine, device, presence, sockets, tickets: 0, statuses: [] };
  const ports: LeaderPorts = options.ports ?? {
    ticket: async () => {
      led.tickets = (led.tickets ?? 0) + 1;
      return "t" + String(led.tickets);
    },
    socketUrl: (t) => "ws://service.test/socket?token=" + t,
  };
  const leader = new Leader(engine, ports, presence, {
    clock,
    random: options.random ?? (() => 0.5),
    socket: (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s;
    },
    ...options.leader,
  });
  leader.onStatus = (s) => void led.statuses?.push(s);
  led.leader = leader;
  led.run = (ms: number) => clock.advance(ms, () => leader.idle());
  if (options.start !== false) {
    leader.start();
    await leader.idle();
  }
  return led as Led;
}

/** A local leader on fake time over the door's transport (scripted commits first). */
export async function localLed(door = new LocalDoor(testApp)) {
  const clock = new FakeClock();
  const net = scripted({ ...door.transport(), local: true });
  const device = new MemoryDevice();
  const disk = await device.open("shelf");
  const engine = await DeviceEngine.boot(disk, testApp, net, { now: clock.now, newId: idsOf(device), surface: () => undefined });
  const leader = new LocalLeader(engine, {}, { clock });
  const run = (ms: number): Promise<void> => clock.advance(ms, () => leader.idle());
  return { clock, door, net, engine, device, leader, run };
}

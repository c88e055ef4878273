// The shelves one account has on this device, in one tab. Several tabs may show one shelf, each
// with its own shelf device over the shared database, but exactly one tab drives the shelf's wire
// to the service: the one holding the shelf's wire lock. The registry decides which shelves this
// tab wants driven (shown, kept, or owing changes), queues for their wire locks, starts and stops
// their leaders, shares statuses between tabs, lets any tab ask the leading one to sync now, and
// closes, fences and removes shelf databases under the account's removal lock (removal.ts).
//
//   drive:  request wire lock (queued behind other tabs) ─► held: wanted? device? owes? ─► leader
//           runs until the wire is aborted ─► stopped, work given back to the disk ─► released:
//           not wanted: close when idle · led: drive again at once · did not lead: retry 1 … 30 s
//
// Single-threaded: the page's event loop; tabs meet only through the platform's locks, channels
// and IndexedDB.

import { DiskClosed, type Carried, type DeviceDisks, type Owed } from "../../../../shared/src/engine/disk/contract";
import type { Transport } from "../../../../shared/src/engine/device";
import type { App } from "../../../../shared/src/engine/run";
import { markDeviceFull, markDeviceRoom } from "../../deviceFull";
import { spreadWait } from "../../spreadWait";
import { platformChannel, post, type ChannelFactory, type ChannelLike } from "../idb/channel";
import { IdbDisks } from "../idb/idbDisks";
import { alwaysPresent, Leader, LocalLeader, systemClock, WireLetGo, type AppFrame, type Clock, type LeaderStatus, type Presence } from "../leader";
import { ShelfDevice } from "../shelfDevice";
import { abortError, platformLocks, type Locks } from "./locks";
import { LeaseLocks } from "./lease";
import { accountPrefix, devicesChannelName, nameOf, pullStatus, removalLockName, ShelfNotServed, WireSessionRefused, wireLockName } from "./names";
import { Removal } from "./removal";

export const RETRY_FIRST_MS = 1_000;
export const RETRY_MAX_MS = 30_000;
export const SYNC_NOW_MS = 15_000;
export const SYNC_ASK_MS = 1_000;
export const WAKE_MS = 1_000;
/** Databases looked at side by side for owed changes. */
export const OWED_LOOKS = 4;

export interface RegistryOptions {
  account: string;
  /** The factory of BroadcastChannels; the platform's by default, none when it has none. */
  channel?: ChannelFactory;
  /** The platform's Web Locks by default; a lease of the registry's own where there are none. */
  locks?: Locks;
  /** Told when a write failed for lack of room (false) or one landed (true); by default the device-full signal's "replica" place. */
  room?: (room: boolean) => void;
  /** The device's disks; the IndexedDB disks by default. */
  disks?: DeviceDisks;
  /** Makes a shelf's transport: `deviceId` reads the engine's device id (or ""), `gone` marks the shelf gone. */
  transport: (shelf: string, deviceId: () => string, gone: () => void) => Transport;
  app: App | ((shelf: string) => App);
  apps?: readonly string[] | ((shelf: string) => readonly string[]);
  facts?: (shelf: string) => unknown;
  giveWay?: (shelf: string) => (() => Promise<number>) | undefined;
  /** Whether the shelf is still this device's (checked under the shared removal lock at open). */
  serves?: (shelf: string) => boolean | Promise<boolean>;
  /** A handover of device copies runs in this page: fenced databases wait for it. */
  handsOver?: boolean;
  /** Whether the handover of a shelf was cut short (its source may be opened again). */
  cutShort?: (shelf: string) => boolean | Promise<boolean>;
  /** Shelves that are a person's own (never counted as held shelves). */
  person?: (shelf: string) => boolean;
  presence?: Presence;
  clock?: Clock;
  random?: () => number;
  /** Where diagnostic lines go. */
  log?: (line: string) => void;
}

interface Wire {
  controller: AbortController;
  done: Promise<void>;
  leader: Leader | LocalLeader | undefined;
  led: boolean;
}

type DevicesMessage =
  | { t: "ask" }
  | { t: "status"; shelf: string; status: LeaderStatus }
  | { t: "kick"; shelf: string; urgent: boolean }
  | { t: "frame"; shelf: string; frame: AppFrame }
  | { t: "open"; shelf: string }
  | { t: "sync"; shelf: string; ask: string }
  | { t: "synced"; ask: string; failed?: { session?: number; message: string } }
  | { t: "gone"; shelf: string }
  | { t: "back"; shelf: string }
  | { t: "closed"; shelf: string };

const SHELF_MESSAGES = new Set(["status", "kick", "frame", "open", "sync", "gone", "back", "closed"]);

/** A devices-channel message as sent, or undefined when it is not one (unknown `t`, no text shelf, a status not an object). */
export function readDevicesMessage(data: unknown): DevicesMessage | undefined {
  if (typeof data !== "object" || data === null) return undefined;
  const m = data as Record<string, unknown>;
  if (typeof m.t !== "string") return undefined;
  if (m.t === "ask") return { t: "ask" };
  if (m.t === "synced") return typeof m.ask === "string" ? (m as DevicesMessage) : undefined;
  if (!SHELF_MESSAGES.has(m.t) || typeof m.shelf !== "string") return undefined;
  if (m.t === "status" && (typeof m.status !== "object" || m.status === null)) return undefined;
  if (m.t === "sync" && typeof m.ask !== "string") return undefined;
  return m as DevicesMessage;
}

function askId(now: number): string {
  return now.toString(36) + "." + Math.random().toString(36).slice(2, 10);
}

/** The default room signal: the engine disks' place of the device-full signal, full or with room again. */
export function replicaRoom(room: boolean): void {
  if (room) markDeviceRoom("replica");
  else markDeviceFull("replica");
}

function tell<T extends unknown[]>(hook: ((...args: T) => void) | undefined, ...args: T): void {
  try {
    hook?.(...args);
  } catch {
    // The owner's failure is its own.
  }
}

export class DeviceRegistry {
  readonly account: string;
  readonly disks: DeviceDisks;
  readonly locks: Locks;
  readonly clock: Clock;
  readonly devices = new Map<string, Promise<ShelfDevice>>();
  readonly ready = new Map<string, ShelfDevice>();
  readonly wires = new Map<string, Wire>();
  private readonly retries = new Map<string, { wait: number; timer: unknown }>();
  readonly statuses = new Map<string, LeaderStatus>();
  readonly owing = new Set<string>();
  readonly gone = new Set<string>();
  readonly closing = new Set<string>();
  readonly kept = new Set<string>();
  shown: string | null = null;
  private readonly asks = new Map<string, (answer: { failed?: { session?: number; message: string } }) => void>();
  private readonly syncing = new Map<string, Promise<void>>();
  private waiting = new Set<() => void>();
  ended = false;
  private started = false;
  private readonly channel: ChannelLike | undefined;
  private unlisten: (() => void) | undefined;
  private readonly lease: LeaseLocks | undefined;
  private readonly removal: Removal;
  readonly channelFactory: ChannelFactory | undefined;

  onStatus?: (shelf: string, status: LeaderStatus) => void;
  onClosed?: (shelf: string) => void;
  onGone?: (shelf: string) => void;
  onAppFrame?: (shelf: string, frame: AppFrame) => void;
  onSocketOpen?: (shelf: string) => void;
  onHeld?: () => void;

  constructor(readonly options: RegistryOptions) {
    this.account = options.account;
    this.clock = options.clock ?? systemClock;
    const channel = "channel" in options ? options.channel : platformChannel;
    this.channelFactory = channel;
    this.disks = options.disks ?? new IdbDisks(channel === undefined ? { channel: undefined } : { channel });
    const locks = options.locks ?? platformLocks();
    if (locks === undefined) this.lease = new LeaseLocks({ channel, clock: this.clock, ...(this.disks instanceof IdbDisks ? { factory: this.disks.factory } : {}) });
    this.locks = locks ?? (this.lease as LeaseLocks);
    this.channel = channel?.(devicesChannelName(this.account));
    if (this.channel !== undefined) this.channel.onmessage = (event) => this.heard(event.data);
    this.removal = new Removal(this);
  }

  private get presence(): Presence {
    return this.options.presence ?? alwaysPresent;
  }

  /** Listens to the page's visibility, asks the other tabs for statuses, adopts owed shelves. */
  start(): void {
    if (this.started || this.ended) return;
    this.started = true;
    this.unlisten = this.presence.listen({
      visibility: () => {
        if (this.presence.shown()) void this.adoptOwed();
      },
    });
    this.broadcast({ t: "ask" });
    void this.adoptOwed();
  }

  name(shelf: string): string {
    return nameOf(this.account, shelf);
  }

  private check(): void {
    if (this.ended) throw new Error("device registry: ended");
  }

  // ---- showing and keeping -----------------------------------------------------------------

  /** The shelf on screen (null: none): opened and answered; the previous one reconsidered. */
  async show(shelf: string | null): Promise<ShelfDevice | null> {
    this.check();
    const before = this.shown;
    this.shown = shelf;
    if (before !== null && before !== shelf) this.reconsider(before);
    if (shelf === null) return null;
    const device = await this.served(shelf);
    this.reconsider(shelf);
    return device;
  }

  /** Keeps a shelf open without showing it (the person's marks). */
  async keep(shelf: string): Promise<ShelfDevice> {
    this.check();
    this.kept.add(shelf);
    const device = await this.served(shelf);
    this.reconsider(shelf);
    return device;
  }

  unkeep(shelf: string): void {
    this.kept.delete(shelf);
    this.reconsider(shelf);
  }

  private async served(shelf: string): Promise<ShelfDevice> {
    try {
      return await this.device(shelf);
    } catch (e) {
      if (e instanceof ShelfNotServed) {
        this.kept.delete(shelf);
        if (this.shown === shelf) this.shown = null;
      }
      throw e;
    }
  }

  has(shelf: string): boolean {
    return this.ready.has(shelf);
  }

  /** The shown shelf's device, when open. */
  open(): ShelfDevice | undefined {
    return this.shown === null ? undefined : this.ready.get(this.shown);
  }

  /** Shelves led here. */
  driving(): string[] {
    return [...this.wires].filter(([, w]) => w.led).map(([s]) => s);
  }

  status(shelf: string): LeaderStatus | undefined {
    return this.statuses.get(shelf);
  }

  isGone(shelf: string): boolean {
    return this.gone.has(shelf);
  }

  /** The shelf ids of the account's databases (none where databases cannot be listed). */
  async shelves(): Promise<string[]> {
    const names = await this.disks.names();
    const prefix = accountPrefix(this.account);
    return (names ?? []).filter((n) => n.startsWith(prefix)).map((n) => n.slice(prefix.length));
  }

  /** The account's shelves, not a person's own, whose database holds the shelf whole. */
  async heldShelves(): Promise<string[]> {
    const out: string[] = [];
    for (const shelf of await this.shelves()) {
      if (this.options.person?.(shelf) === true) continue;
      if (await this.disks.booted(this.name(shelf))) out.push(shelf);
    }
    return out;
  }

  // ---- opening ---------------------------------------------------------------------------

  /** The shelf's device: one open per shelf; a failed open is forgotten so the next ask opens again. */
  device(shelf: string): Promise<ShelfDevice> {
    let pending = this.devices.get(shelf);
    if (pending === undefined) {
      pending = this.openDevice(shelf);
      this.devices.set(shelf, pending);
      pending.catch(() => {
        if (this.devices.get(shelf) === pending) this.devices.delete(shelf);
      });
    }
    return pending;
  }

  private async openDevice(shelf: string): Promise<ShelfDevice> {
    const o = this.options;
    const open = async (): Promise<ShelfDevice> => {
      const net = o.transport(
        shelf,
        () => this.ready.get(shelf)?.engine.device ?? "",
        () => this.markGone(shelf),
      );
      const giveWay = o.giveWay?.(shelf);
      return ShelfDevice.open(shelf, this.name(shelf), {
        app: typeof o.app === "function" ? o.app(shelf) : o.app,
        net,
        facts: o.facts?.(shelf),
        channel: this.channelFactory,
        onRoom: (room) => tell(o.room ?? replicaRoom, room),
        ...(giveWay === undefined ? {} : { giveWay }),
        // Every shelf's disk holds the mirror's base, whether or not the shelf is mirrored now.
        apps: [...(typeof o.apps === "function" ? o.apps(shelf) : (o.apps ?? [])), "mirrorBase"],
        disks: this.disks,
        onBooted: () => tell(this.onHeld),
      });
    };
    const guarded = async (): Promise<ShelfDevice> => {
      if (o.serves === undefined) return open();
      return this.locks.request(removalLockName(this.account), { mode: "shared" }, async () => {
        if (!(await o.serves?.(shelf))) throw new ShelfNotServed(shelf);
        return open();
      });
    };
    let device: ShelfDevice;
    try {
      device = await guarded();
    } catch (e) {
      // A fenced leftover: opened afresh when the registry may.
      if (!(e instanceof DiskClosed) || !(await this.afresh(shelf))) throw e;
      device = await guarded();
    }
    if (this.ended) {
      device.close();
      throw new Error("device registry: ended");
    }
    this.ready.set(shelf, device);
    device.onClosed = () => {
      if (this.ready.get(shelf) !== device) return;
      this.ready.delete(shelf);
      this.devices.delete(shelf);
      this.abortWire(shelf);
      this.wake();
    };
    device.onQueue = () => {
      this.wires.get(shelf)?.leader?.kick(false);
      this.reconsider(shelf);
    };
    return device;
  }

  // ---- which shelves are driven --------------------------------------------------------------

  wanted(shelf: string): boolean {
    if (this.ended || this.gone.has(shelf) || this.closing.has(shelf)) return false;
    if (this.shown === shelf || this.kept.has(shelf) || this.owing.has(shelf)) return true;
    const device = this.ready.get(shelf);
    return device !== undefined && !device.closed && device.engine.owed().length > 0;
  }

  reconsider(shelf: string): void {
    if (this.wanted(shelf)) {
      this.drive(shelf);
      return;
    }
    if (this.wires.has(shelf)) this.abortWire(shelf);
    else this.closeIfIdle(shelf);
  }

  private closeIfIdle(shelf: string): void {
    if (this.shown === shelf || this.kept.has(shelf) || this.wanted(shelf) || this.wires.has(shelf)) return;
    const device = this.ready.get(shelf);
    if (device === undefined) return;
    this.ready.delete(shelf);
    this.devices.delete(shelf);
    device.close();
  }

  abortWire(shelf: string): void {
    this.wires.get(shelf)?.controller.abort();
  }

  /** Stops driving a shelf and waits until its leader has stopped. */
  async stopWire(shelf: string): Promise<void> {
    const retry = this.retries.get(shelf);
    if (retry !== undefined) this.clock.clearTimeout(retry.timer);
    this.retries.delete(shelf);
    const wire = this.wires.get(shelf);
    if (wire === undefined) return;
    wire.controller.abort();
    await wire.done;
  }

  /** Drives a shelf's wire: queues for its lock, leads while holding it. Once per shelf at a time. */
  drive(shelf: string): void {
    if (this.wires.has(shelf) || this.ended) return;
    const retry = this.retries.get(shelf);
    if (retry?.timer !== undefined) return;
    const controller = new AbortController();
    const wire: Wire = { controller, done: Promise.resolve(), leader: undefined, led: false };
    this.wires.set(shelf, wire);
    wire.done = (async () => {
      try {
        await this.locks.request(wireLockName(this.name(shelf)), { mode: "exclusive", signal: controller.signal }, () => this.lead(shelf, wire));
      } catch {
        // Aborted while waiting, the tab ending, or the lead failed: decided below.
      }
      if (this.wires.get(shelf) === wire) this.wires.delete(shelf);
      this.released(shelf, wire.led);
    })();
  }

  private released(shelf: string, led: boolean): void {
    if (this.ended) return;
    if (!this.wanted(shelf)) {
      this.retries.delete(shelf);
      this.closeIfIdle(shelf);
      return;
    }
    if (led) {
      this.retries.delete(shelf);
      this.drive(shelf);
      return;
    }
    const kept = this.retries.get(shelf);
    const wait = kept === undefined ? RETRY_FIRST_MS : Math.min(kept.wait * 2, RETRY_MAX_MS);
    const entry: { wait: number; timer: unknown } = { wait, timer: undefined };
    entry.timer = this.clock.setTimeout(() => {
      entry.timer = undefined;
      if (this.retries.get(shelf) === entry) this.reconsider(shelf);
    }, spreadWait(wait, this.options.random));
    this.retries.set(shelf, entry);
  }

  /** Holding the wire lock: leads the shelf until the wire is aborted. */
  private async lead(shelf: string, wire: Wire): Promise<void> {
    const signal = wire.controller.signal;
    if (signal.aborted || !this.wanted(shelf)) return;
    const showing = this.shown === shelf || this.kept.has(shelf);
    if (!this.ready.has(shelf) && !showing) {
      const owed = await this.disks.owing(this.name(shelf));
      if (owed === undefined || owed.pending.length === 0) {
        this.owesNothing(shelf);
        return;
      }
    }
    let device: ShelfDevice;
    try {
      device = await this.device(shelf);
    } catch {
      this.owesNothing(shelf);
      return;
    }
    if (signal.aborted || device.closed) return;
    // The tab that led before may have ended between a write landing on the disk and its word
    // reaching this tab; read the disk before leading, so what it left behind is sent.
    try {
      await device.disk.refresh();
      await device.refresh();
    } catch {
      // Left to the leader: its first write finds the disk moved and catches up then.
    }
    if (signal.aborted || device.closed) return;
    if (this.shown !== shelf && !this.kept.has(shelf) && device.engine.owed().length === 0) {
      this.owesNothing(shelf);
      return;
    }
    const engine = device.engine;
    const net = engine.net;
    const holds = (): boolean => !signal.aborted && this.wires.get(shelf) === wire;
    const leader =
      net.local === true
        ? new LocalLeader(engine, { fresh: () => device.refresh(), holds }, { clock: this.clock })
        : new Leader(
            engine,
            {
              ...(net.ticket === undefined ? {} : { ticket: (id: string) => (net.ticket as (d: string) => Promise<string>)(id) }),
              ...(net.socketUrl === undefined ? {} : { socketUrl: (t: string) => (net.socketUrl as (t: string) => string)(t) }),
              fresh: () => device.refresh(),
              holds,
            },
            this.presence,
            { clock: this.clock, ...(this.options.random === undefined ? {} : { random: this.options.random }) },
          );
    device.disk.onKick = (urgent) => leader.kick(urgent);
    device.disk.onEditing = (at) => leader.edited(at);
    leader.onStatus = (status) => this.told(shelf, status, true);
    if (leader instanceof Leader) {
      leader.onAppFrame = (frame) => {
        this.broadcast({ t: "frame", shelf, frame });
        tell(this.onAppFrame, shelf, frame);
      };
      leader.onSocketOpen = () => {
        this.broadcast({ t: "open", shelf });
        tell(this.onSocketOpen, shelf);
      };
    }
    wire.leader = leader;
    wire.led = true;
    leader.start();
    this.wake();
    await new Promise<void>((resolve) => {
      if (signal.aborted) resolve();
      else signal.addEventListener("abort", () => resolve(), { once: true });
    });
    await leader.stop();
    wire.leader = undefined;
    // The engine's work and typing go back to the disk, so they reach whichever tab leads next.
    engine.onWork = (urgent) => device.disk.kick(urgent);
    engine.onEditing = (at) => device.disk.editing(at);
    device.disk.onKick = undefined;
    device.disk.onEditing = undefined;
  }

  private owesNothing(shelf: string): void {
    this.owing.delete(shelf);
    this.statuses.delete(shelf);
  }

  // ---- statuses and the devices channel ----------------------------------------------------

  broadcast(message: DevicesMessage): void {
    post(this.channel, message);
  }

  /** A status, led here (broadcast) or heard from the leading tab. */
  told(shelf: string, status: LeaderStatus, broadcast: boolean): void {
    this.statuses.set(shelf, status);
    if (status.owed > 0) this.owing.add(shelf);
    else this.owing.delete(shelf);
    if (broadcast) this.broadcast({ t: "status", shelf, status });
    tell(this.onStatus, shelf, status);
    this.wake();
    this.reconsider(shelf);
  }

  private ledHere(shelf: string): Wire | undefined {
    const wire = this.wires.get(shelf);
    return wire?.led === true && wire.leader !== undefined ? wire : undefined;
  }

  private heard(data: unknown): void {
    if (this.ended) return;
    const m = readDevicesMessage(data);
    if (m === undefined) return;
    switch (m.t) {
      case "ask":
        for (const shelf of this.driving()) {
          const status = this.statuses.get(shelf);
          if (status !== undefined) this.broadcast({ t: "status", shelf, status });
        }
        return;
      case "status":
        if (this.ledHere(m.shelf) === undefined) this.told(m.shelf, m.status, false);
        return;
      case "kick":
        this.ledHere(m.shelf)?.leader?.kick(m.urgent === true);
        return;
      case "frame":
        tell(this.onAppFrame, m.shelf, m.frame);
        return;
      case "open":
        tell(this.onSocketOpen, m.shelf);
        return;
      case "sync":
        void this.answerSync(m.shelf, m.ask);
        return;
      case "synced":
        this.asks.get(m.ask)?.(m);
        return;
      case "gone":
        this.goneHere(m.shelf);
        return;
      case "back":
        this.backHere(m.shelf);
        return;
      case "closed":
        this.owesNothing(m.shelf);
        this.reconsider(m.shelf);
        return;
    }
  }

  /** Wakes every waiter for news. */
  wake(): void {
    const waiting = this.waiting;
    this.waiting = new Set();
    for (const w of waiting) w();
  }

  /** Waits for news, at most `ms` (abortable). */
  news(ms = WAKE_MS, signal?: AbortSignal): Promise<void> {
    return new Promise((resolve, reject) => {
      const finish = (): void => {
        this.clock.clearTimeout(timer);
        signal?.removeEventListener("abort", aborted);
        this.waiting.delete(done);
      };
      const done = (): void => {
        finish();
        resolve();
      };
      // Rejected, not resolved: a waiter looping on news (drained) must end when aborted.
      const aborted = (): void => {
        finish();
        reject(abortError(signal));
      };
      const timer = this.clock.setTimeout(done, Math.max(0, ms));
      this.waiting.add(done);
      if (signal?.aborted === true) aborted();
      else signal?.addEventListener("abort", aborted, { once: true });
    });
  }

  // ---- sync now ----------------------------------------------------------------------------

  /** One read of the log per shelf led here, shared by every ask. */
  private sharedRead(shelf: string, leader: Leader | LocalLeader): Promise<void> {
    let read = this.syncing.get(shelf);
    if (read === undefined) {
      read = leader.read().finally(() => this.syncing.delete(shelf));
      this.syncing.set(shelf, read);
    }
    return read;
  }

  private sessionStatus(shelf: string, error: unknown): number | undefined {
    const status = pullStatus(error);
    if (status === 401 || (status === 403 && !this.gone.has(shelf))) return status;
    return undefined;
  }

  /** Syncs a shelf now from any tab: here when led here, else by asking the leading tab. */
  async syncNow(shelf: string, ms = SYNC_NOW_MS): Promise<void> {
    const deadline = this.clock.now() + ms;
    for (;;) {
      if (this.ended) throw abortError();
      if (this.gone.has(shelf)) throw new Error(`device registry: ${shelf} is gone`);
      const wire = this.ledHere(shelf);
      if (wire?.leader !== undefined) {
        wire.leader.kick(true);
        try {
          await this.sharedRead(shelf, wire.leader);
          return;
        } catch (e) {
          if (e instanceof WireLetGo) continue;
          const session = this.sessionStatus(shelf, e);
          throw session === undefined ? e : new WireSessionRefused(session);
        }
      }
      const left = deadline - this.clock.now();
      if (left <= 0) throw new Error(`device registry: no tab holds ${shelf}'s wire`);
      const answer = await this.ask(shelf, Math.min(SYNC_ASK_MS, left));
      if (answer === "unanswered") continue;
      if (answer.failed === undefined) return;
      if (answer.failed.session !== undefined) throw new WireSessionRefused(answer.failed.session);
      throw new Error(answer.failed.message);
    }
  }

  private ask(shelf: string, ms: number): Promise<{ failed?: { session?: number; message: string } } | "unanswered"> {
    const id = askId(this.clock.now());
    return new Promise((resolve) => {
      let settled = false;
      const finish = (answer: { failed?: { session?: number; message: string } } | "unanswered"): void => {
        if (settled) return;
        settled = true;
        this.asks.delete(id);
        this.clock.clearTimeout(timer);
        this.waiting.delete(woken);
        resolve(answer);
      };
      const timer = this.clock.setTimeout(() => finish("unanswered"), ms);
      // This tab started leading, or the shelf went: ask again.
      const woken = (): void => {
        if (this.ledHere(shelf) !== undefined || this.gone.has(shelf) || this.ended) finish("unanswered");
        else this.waiting.add(woken);
      };
      this.waiting.add(woken);
      this.asks.set(id, (answer) => finish(answer));
      this.broadcast({ t: "sync", shelf, ask: id });
    });
  }

  private async answerSync(shelf: string, ask: string): Promise<void> {
    const wire = this.ledHere(shelf);
    if (wire?.leader === undefined) return;
    try {
      await this.sharedRead(shelf, wire.leader);
      this.broadcast({ t: "synced", ask });
    } catch (e) {
      if (e instanceof WireLetGo) return;
      const session = this.sessionStatus(shelf, e);
      const message = e instanceof Error ? e.message : String(e);
      this.broadcast({ t: "synced", ask, failed: { ...(session === undefined ? {} : { session }), message } });
    }
  }

  /** Until the shelf owes no pending change: drives it, kicks it once, waits for news; answers its owed changes. */
  async drained(shelf: string, signal?: AbortSignal): Promise<Owed> {
    let kicked = false;
    for (;;) {
      const owed = await this.owedOf(shelf);
      if (owed === undefined) return { pending: [], refused: [] };
      if (owed.pending.length === 0 || this.gone.has(shelf) || this.ended) return owed;
      this.owing.add(shelf);
      this.reconsider(shelf);
      if (!kicked) {
        kicked = true;
        const led = this.ledHere(shelf);
        if (led !== undefined) led.leader?.kick(true);
        else this.broadcast({ t: "kick", shelf, urgent: true });
      }
      await this.news(WAKE_MS, signal);
    }
  }

  private async owedOf(shelf: string): Promise<Owed | undefined> {
    const device = this.ready.get(shelf);
    if (device !== undefined && !device.closed) return device.disk.owes();
    return this.disks.owing(this.name(shelf));
  }

  // ---- owed shelves, gone and back -----------------------------------------------------------

  /** Every shelf database of the account not driven, gone or closing that owes pending changes is driven here. */
  async adoptOwed(): Promise<void> {
    if (this.ended) return;
    const shelves = await this.shelves();
    let next = 0;
    // A few databases are looked at side by side: at start each look opens one, and one after
    // another they held up the opening of the shelf on screen. An open shelf's disk answers itself.
    const look = async (): Promise<void> => {
      while (next < shelves.length) {
        const shelf = shelves[next++] as string;
        if (this.wires.has(shelf) || this.gone.has(shelf) || this.closing.has(shelf)) continue;
        const owed = await this.owedOf(shelf).catch(() => undefined);
        if (owed === undefined || owed.pending.length === 0 || this.ended) continue;
        this.owing.add(shelf);
        this.reconsider(shelf);
      }
    };
    await Promise.all(Array.from({ length: Math.min(OWED_LOOKS, shelves.length) }, look));
  }

  private goneHere(shelf: string): void {
    this.gone.add(shelf);
    this.abortWire(shelf);
    this.wake();
    tell(this.onGone, shelf);
  }

  /** The service no longer serves the shelf. */
  markGone(shelf: string): void {
    this.goneHere(shelf);
    this.broadcast({ t: "gone", shelf });
  }

  /** Marks the shelf gone and opens it without driving, to read what it holds. */
  inspect(shelf: string): Promise<ShelfDevice> {
    this.markGone(shelf);
    return this.device(shelf);
  }

  private backHere(shelf: string): void {
    this.gone.delete(shelf);
    this.reconsider(shelf);
    void this.adoptOwed();
  }

  back(shelf: string): void {
    this.backHere(shelf);
    this.broadcast({ t: "back", shelf });
  }

  /** The owed changes of the account's databases (or those named) that have pending or refused ones. */
  async owedWriting(shelves?: readonly string[]): Promise<{ shelf: string; owed: Owed }[]> {
    const out: { shelf: string; owed: Owed }[] = [];
    for (const shelf of shelves ?? (await this.shelves())) {
      const owed = await this.disks.owing(this.name(shelf));
      if (owed !== undefined && (owed.pending.length > 0 || owed.refused.length > 0)) out.push({ shelf, owed });
    }
    return out;
  }

  // ---- closing and removal (removal.ts) ------------------------------------------------------

  discard(shelf: string, how: { kept: readonly number[] } | { any: true }): Promise<{ closed: true } | ({ closed: false } & Owed)> {
    return this.removal.discard(shelf, how);
  }

  close(shelf: string): Promise<{ closed: true } | ({ closed: false } & Owed)> {
    return this.removal.discard(shelf, { kept: [] });
  }

  logout(kept: readonly { shelf: string; ks: readonly number[] }[]): Promise<{ removed: string[]; kept: { shelf: string; owed: Owed }[] }> {
    return this.removal.logout(kept);
  }

  afresh(shelf: string): Promise<boolean> {
    return this.removal.afresh(shelf);
  }

  async adoptCopy(shelf: string, from: string, carried: Carried): Promise<string> {
    if (this.disks.adopt === undefined) throw new Error("engine devices: this replica takes no copy handed over");
    const answer = await this.disks.adopt(this.name(shelf), from, carried);
    if (answer === "joined") {
      const device = this.ready.get(shelf);
      if (device !== undefined) {
        await device.disk.refresh();
        await device.refresh();
      }
    }
    tell(this.onHeld);
    return answer;
  }

  /** Forgets a shelf closed for good: kept, status, owing, shown, its wire and device. */
  forget(shelf: string): void {
    this.kept.delete(shelf);
    this.owesNothing(shelf);
    if (this.shown === shelf) this.shown = null;
    this.abortWire(shelf);
    const device = this.ready.get(shelf);
    this.ready.delete(shelf);
    this.devices.delete(shelf);
    device?.close();
    tell(this.onClosed, shelf);
  }

  /** Ends the registry: every wire stops, every device closes, nothing listens any more. */
  async dispose(): Promise<void> {
    this.ended = true;
    for (const retry of this.retries.values()) if (retry.timer !== undefined) this.clock.clearTimeout(retry.timer);
    this.retries.clear();
    this.unlisten?.();
    this.unlisten = undefined;
    await Promise.all([...this.wires.keys()].map((s) => this.stopWire(s)));
    this.lease?.close();
    for (const device of this.ready.values()) device.close();
    this.ready.clear();
    this.devices.clear();
    this.shown = null;
    this.wake();
    this.channel?.close();
  }
}

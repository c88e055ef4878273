// What one tab holds of one shelf: its engine disk opened, a device engine booted on it, and the
// glue that keeps the engine in step with what other tabs write to the same database. Its main
// rule: a gesture refused because another tab wrote first, or because the device is full, runs
// again once the engine has taken the other tab's write in or room was made, so a person's
// gesture never fails for a race between tabs.
//
//   gesture:  settled? ─no─► refresh ─► run ─► changed, or nothing came in, or last try ─► answer
//                                        │  └─ unchanged while another tab wrote ─► run again
//                                        ├─ DeviceFullError, may give way ─► give way once ─► again
//                                        └─ DiskStale ─► again (8 tries, then thrown)
//
// Single-threaded: the page's event loop; engine work is serial within the tab (the engine's
// steps), and `refresh` runs once at a time.

import { DeviceFullError, DiskStale, type DeviceDisks, type EngineDisk } from "../../../shared/src/engine/disk/contract";
import { DeviceEngine, type Transport } from "../../../shared/src/engine/device";
import type { BootOptions } from "../../../shared/src/engine/device";
import type { App } from "../../../shared/src/engine/run";

/** Boots and gestures absorb this many stale writes. */
export const SHELF_TRIES = 8;

export interface ShelfDeviceOptions {
  app: App;
  net: Transport;
  /** The app's reader of facts outside the shelf. */
  facts?: unknown;
  /** The disk's channel factory, handed to `disks.open`. */
  channel?: unknown;
  onRoom?: (room: boolean) => void;
  /** Frees room on the device; answers how much it freed. */
  giveWay?: () => Promise<number>;
  apps?: readonly string[];
  disks: DeviceDisks;
  /** The shelf became held whole on this device. */
  onBooted?: () => void;
  /** The engine's clock, ids and actor (tests). */
  boot?: Omit<BootOptions, "facts">;
}

function tell<T extends unknown[]>(hook: ((...args: T) => void) | undefined, ...args: T): void {
  try {
    hook?.(...args);
  } catch {
    // Listener hooks never break the operation that calls them.
  }
}

export class ShelfDevice {
  facts: unknown;
  /** Row keys other tabs changed, not yet told. */
  private outside = new Set<string>();
  private refreshing: Promise<void> | undefined;
  private refreshAgain = false;
  private foldersWhole: boolean;
  private mayGiveWay = 0;
  private readonly queueWatchers = new Set<() => void>();
  private booted: boolean;

  /** Row keys changed, by this tab or another. */
  onChange?: (keys: readonly string[]) => void;
  /** The queue moved. */
  onQueue?: () => void;
  /** The disk closed under the device. */
  onClosed?: () => void;
  /** Room lost or regained. */
  onRoom?: (room: boolean) => void;

  private constructor(
    readonly shelf: string,
    readonly disk: EngineDisk,
    readonly engine: DeviceEngine,
    private readonly options: ShelfDeviceOptions,
  ) {
    this.facts = options.facts;
    this.onRoom = options.onRoom;
    this.foldersWhole = engine.listedWhole("folder");
    this.booted = engine.meta?.booted === true;
  }

  /** Opens the shelf's disk and boots its engine (stale boots tried again, at most 8 more times). */
  static async open(shelf: string, name: string, options: ShelfDeviceOptions): Promise<ShelfDevice> {
    const disk = await options.disks.open(name, { apps: options.apps ?? [], channel: options.channel });
    let engine: DeviceEngine | undefined;
    for (let tries = 0; engine === undefined; tries++) {
      disk.settle(disk.epoch);
      try {
        engine = await DeviceEngine.boot(disk, options.app, options.net, { ...options.boot, facts: options.facts });
      } catch (e) {
        if (e instanceof DiskStale && tries < SHELF_TRIES) {
          await disk.refresh();
          continue;
        }
        disk.close();
        throw e;
      }
    }
    const device = new ShelfDevice(shelf, disk, engine, options);
    device.wire();
    return device;
  }

  private wire(): void {
    const { disk, engine } = this;
    disk.onRoom = (room) => {
      // A gesture that may still give way frees room first; regained room is always told.
      if (!room && this.mayGiveWay > 0) return;
      tell(this.onRoom, room);
    };
    engine.onChange = (keys) => this.changed(keys);
    engine.onQueue = () => {
      tell(this.onQueue);
      for (const fn of [...this.queueWatchers]) tell(fn);
    };
    engine.onWork = (urgent) => disk.kick(urgent);
    engine.onEditing = (at) => disk.editing(at);
    disk.onExternal = (rows, queue) => void this.external(rows, queue);
    disk.onClosed = () => tell(this.onClosed);
    if (!disk.settled) void this.refresh();
  }

  /** Tells the owner of rows changed, after telling once that the shelf became held whole. */
  private changed(keys: readonly string[]): void {
    if (!this.booted && this.engine.meta?.booted === true) {
      this.booted = true;
      tell(this.options.onBooted);
    }
    tell(this.onChange, keys);
  }

  get closed(): boolean {
    return this.disk.closed;
  }

  /** Hears when the queue moves; answers how to stop. */
  watchQueue(fn: () => void): () => void {
    this.queueWatchers.add(fn);
    return () => this.queueWatchers.delete(fn);
  }

  /** Brings the engine's view up to the disk (one at a time; asked again while running, runs once more). */
  refresh(): Promise<void> {
    if (this.refreshing !== undefined) {
      this.refreshAgain = true;
      return this.refreshing;
    }
    this.refreshing = (async () => {
      try {
        do {
          this.refreshAgain = false;
          if (this.disk.closed) return;
          const epoch = this.disk.epoch;
          await this.engine.setFacts(this.facts);
          this.disk.settle(epoch);
        } while (this.refreshAgain || !this.disk.settled);
      } finally {
        this.refreshing = undefined;
      }
    })();
    return this.refreshing;
  }

  /** Another tab wrote: the engine catches up, then the rows moved are told. */
  private async external(rows: ReadonlySet<string>, queue: boolean): Promise<void> {
    for (const key of rows) this.outside.add(key);
    if (queue) {
      tell(this.onQueue);
      for (const fn of [...this.queueWatchers]) tell(fn);
    }
    try {
      await this.refresh();
    } catch {
      // A refresh that failed is tried again at the next gesture (the disk stays unsettled).
      return;
    }
    const whole = this.engine.listedWhole("folder");
    if (this.outside.size === 0 && whole === this.foldersWhole) return;
    this.foldersWhole = whole;
    const keys = [...this.outside];
    this.outside = new Set();
    this.changed(keys);
  }

  /**
   * Runs a gesture until it holds: again when another tab wrote first (stale, at most 8 tries)
   * or when it answered unchanged over a view that moved meanwhile; a full device gives way once.
   */
  async gesture<T>(run: () => Promise<T>, changed: (answer: T) => boolean): Promise<T> {
    let gaveWay = this.options.giveWay === undefined;
    for (let tries = 1; ; tries++) {
      if (!this.disk.settled) await this.refresh();
      const epoch = this.disk.epoch;
      const counted = !gaveWay;
      if (counted) this.mayGiveWay++;
      try {
        const answer = await run();
        if (changed(answer) || this.disk.epoch === epoch || tries >= SHELF_TRIES) return answer;
      } catch (e) {
        if (e instanceof DeviceFullError && !gaveWay) {
          gaveWay = true;
          try {
            await this.options.giveWay?.();
          } catch {
            // Freeing room is a try; the gesture runs again either way.
          }
          continue;
        }
        if (e instanceof DeviceFullError) tell(this.onRoom, false);
        if (!(e instanceof DiskStale) || tries >= SHELF_TRIES) throw e;
      } finally {
        if (counted) this.mayGiveWay--;
      }
    }
  }

  /** Closes the disk (the engine stops with it). */
  close(): void {
    this.queueWatchers.clear();
    this.disk.close();
  }
}

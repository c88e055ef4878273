// The engines of device shelves in this window: the device person's offline registry (each
// shelf's engine talks to a local transport, whose door writes the shelf's offline store), the
// stores themselves, and the binding of the shown shelf to the shelf cache.
//
// A change made on a device shelf is saved in the shelf's engine database at once and then
// landed by the local leader through the offline door into the shelf's store, so a restart
// finds it in both.
//
// Page thread only.

import type { Kinds } from "../../../shared/src/engine/model";
import type { Actor } from "../../../shared/src/engine/run";
import { newId } from "../../../shared/src/ids";
import { MARKS_KINDS } from "../../../shared/src/marksApp/app";
import type { FirstNoteAnswer } from "../../lib/device/deviceShelves/ports";
import { DEVICE_PERSON } from "../../lib/device/deviceShelves/types";
import type { IdbFactory } from "../../lib/engine/idb/idb";
import { deleteOfflineShelf, HandedStores, ShelfStore } from "../../lib/engine/offline";
import type { DeviceRegistry } from "../../lib/engine/registry/registry";
import type { ShelfDevice } from "../../lib/engine/shelfDevice";
import { personMarksOf } from "../../lib/marks";
import type { CacheBridge } from "../../lib/shelfCache";
import { openPersonMarks, personShelfOf, type OpenMarks } from "./personMarks";

/** The device person: the owner of every device shelf. */
export const DEVICE_OWNER: Actor = Object.freeze({ uid: DEVICE_PERSON, role: "owner" });

/// Shows one shelf of a registry at a time, bound to the shelf cache: the device the registry
/// opens is attached to the cache and filled, and when the registry closes it the cache lets
/// it go. Shared by the device person's registry and the account's.
export class ShownShelf {
  private bound: { shelfId: string; device: ShelfDevice } | undefined;

  constructor(
    private readonly bridge: CacheBridge,
    private readonly registry: () => DeviceRegistry | undefined,
  ) {}

  /// Opens the shelf on screen and fills its cache; throws what the registry's open threw.
  async show(shelfId: string): Promise<ShelfDevice> {
    const registry = this.registry();
    if (registry === undefined) throw new Error("shelf " + shelfId + " is not open on this device");
    const device = await registry.show(shelfId);
    if (device === null) throw new Error("shelf " + shelfId + " is not open on this device");
    if (this.bound?.device !== device) {
      if (this.bound !== undefined && this.bound.shelfId !== shelfId) this.bridge.detach(this.bound.shelfId);
      this.bind(shelfId, device);
    }
    await this.bridge.hydrate(shelfId);
    return device;
  }

  private bind(shelfId: string, device: ShelfDevice): void {
    this.bound = { shelfId, device };
    this.bridge.attach(shelfId, device);
    // The registry closes a device it no longer wants (another shelf shown, a removal): the
    // cache must not keep reading a closed engine.
    const before = device.onClosed;
    device.onClosed = () => {
      before?.();
      if (this.bound?.device !== device) return;
      this.bound = undefined;
      this.bridge.detach(shelfId);
    };
  }

  /// The shelf shown here, when one is.
  shown(): string | undefined {
    return this.bound?.shelfId;
  }

  /// Shows nothing of this registry (another registry's shelf is on screen now).
  hide(): void {
    const bound = this.bound;
    this.bound = undefined;
    if (bound !== undefined) this.bridge.detach(bound.shelfId);
    const registry = this.registry();
    if (registry !== undefined && !registry.ended) void registry.show(null).catch(() => undefined);
  }

  /// Forgets the binding of a shelf taken off the device.
  forget(shelfId: string): void {
    if (this.bound?.shelfId !== shelfId) return;
    this.bound = undefined;
    this.bridge.detach(shelfId);
  }
}

export interface DeviceEnginesOptions {
  /// The device person's offline registry.
  readonly registry: DeviceRegistry;
  /// Where the shelves' offline stores live.
  readonly stores: IdbFactory;
  /// Stores opened here for the registry's transports to take (the registry's own).
  readonly handed?: HandedStores;
  readonly kinds: Kinds;
  readonly bridge: CacheBridge;
}

export class DeviceEngines {
  readonly shown: ShownShelf;
  readonly registry: DeviceRegistry;
  private marks: Promise<OpenMarks> | undefined;

  constructor(private readonly options: DeviceEnginesOptions) {
    this.registry = options.registry;
    this.shown = new ShownShelf(options.bridge, () => options.registry);
  }

  /// Makes the shelf's offline store (an empty log at seq 0).
  async makeStore(shelfId: string): Promise<void> {
    (await ShelfStore.open(this.options.stores, shelfId, this.options.kinds, true)).close();
  }

  /// Opens the shelf on screen and fills its cache.
  async show(shelfId: string): Promise<void> {
    await this.shown.show(shelfId);
  }

  /// Opens the device person's marks (the person's own shelf, its store made on first use) and
  /// makes them the page's; again only once they were let go.
  async openPersonMarks(): Promise<void> {
    const known = this.marks;
    if (known !== undefined) {
      const open = await known.catch(() => undefined);
      if (open !== undefined && personMarksOf(DEVICE_PERSON) === open.marks) return;
      if (this.marks !== known) return this.openPersonMarks();
    }
    const opening = (async () => {
      // Made when missing; the open store goes on to the shelf's transport rather than being
      // opened and read again there.
      const shelf = personShelfOf(DEVICE_PERSON);
      const store = await ShelfStore.open(this.options.stores, shelf, MARKS_KINDS, true);
      if (this.options.handed === undefined || this.registry.has(shelf)) store.close();
      else this.options.handed.hand(store);
      return openPersonMarks(this.registry, DEVICE_PERSON, undefined);
    })();
    this.marks = opening;
    try {
      await opening;
    } catch (error) {
      if (this.marks === opening) this.marks = undefined;
      throw error;
    }
  }

  /// Runs a change as the device person; the answer says whether it applied. The shelf is kept
  /// open until `drained` lets it go.
  async write(shelfId: string, name: string, args: Record<string, unknown>): Promise<FirstNoteAnswer> {
    const device = await this.registry.keep(shelfId);
    const engine = device.engine;
    if (engine.actorNow?.uid !== DEVICE_OWNER.uid) await engine.setActor(DEVICE_OWNER);
    const outcome = await device.gesture(
      () => engine.mutate(name, args as Parameters<typeof engine.mutate>[1]),
      (answer) => answer.status !== "unchanged",
    );
    return outcome.status === "refused" ? { status: "refused", reason: outcome.reason } : { status: "applied" };
  }

  /// Waits at most `ms` for the shelf's changes to land in its store, then stops keeping it.
  async drained(shelfId: string, ms: number): Promise<void> {
    const stop = new AbortController();
    const timer = setTimeout(() => stop.abort(), ms);
    try {
      await this.registry.drained(shelfId, stop.signal);
    } finally {
      clearTimeout(timer);
      if (!this.registry.ended) this.registry.unkeep(shelfId);
    }
  }

  /// Takes the shelf off the device for a reason, letting every owed change go: the registry
  /// closes and removes its engine database, the store is removed, then `unlist` runs. Answers
  /// false when the registry could not close the shelf.
  async remove(shelfId: string, reason: "deleted" | "copy_abandoned", unlist: () => Promise<void>): Promise<boolean> {
    this.shown.forget(shelfId);
    if (!this.registry.ended) this.registry.unkeep(shelfId);
    try {
      return await deleteOfflineShelf(this.registry, shelfId, reason, this.options.stores, unlist);
    } catch (error) {
      // "already closing" (another removal under way here) and failures to remove the store
      // leave the entry "deleting" for the next pass; the unlisting's own error passes on.
      if (error instanceof Error && /already closing/.test(error.message)) return false;
      throw error;
    }
  }

  newNoteId(): string {
    return newId();
  }
}

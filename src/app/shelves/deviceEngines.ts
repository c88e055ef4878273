// The engines of device shelves in this window: one shelf device per shelf, over the shelf's
// engine database of the device person, bound to the shelf cache while it is open.
//
// Stand-in until the offline shelf store and its local transport are built: a device shelf's
// changes are kept on the device as its engine's pending changes (durable in its database and
// shown through the cache's overlay); nothing lands them at a door yet, so nothing is sent.
//
// Page thread only.

import type { Transport } from "../../../shared/src/engine/device";
import type { DeviceDisks } from "../../../shared/src/engine/disk/contract";
import { newId } from "../../../shared/src/ids";
import { notesApp } from "../../../shared/src/notesApp/app";
import { ShelfDevice } from "../../lib/engine/shelfDevice";
import type { CacheBridge } from "../../lib/shelfCache";
import { DEVICE_PERSON } from "../../lib/device/deviceShelves/types";
import type { FirstNoteAnswer } from "../../lib/device/deviceShelves/ports";

/// The engine database of a device shelf.
export function deviceShelfDatabase(shelfId: string): string {
  return "tg-engine:" + encodeURIComponent(DEVICE_PERSON) + ":" + shelfId;
}

const NO_DOOR = "device shelf: changes stay on this device until its offline store is built";

/** Device shelves have no service: every call the engine makes of its transport is refused. */
const keptHere: Transport = {
  commit: () => Promise.reject(new Error(NO_DOOR)),
  log: () => Promise.reject(new Error(NO_DOOR)),
  rows: () => Promise.reject(new Error(NO_DOOR)),
};

export class DeviceEngines {
  private readonly open = new Map<string, Promise<ShelfDevice>>();

  constructor(
    private readonly disks: DeviceDisks & { remove?(name: string): Promise<void> },
    private readonly bridge: CacheBridge,
  ) {}

  /// The shelf's device, opened once and bound to the shelf cache.
  device(shelfId: string): Promise<ShelfDevice> {
    let opening = this.open.get(shelfId);
    if (opening === undefined) {
      opening = ShelfDevice.open(shelfId, deviceShelfDatabase(shelfId), {
        app: notesApp,
        net: keptHere,
        disks: this.disks,
        boot: { actor: { uid: DEVICE_PERSON, role: "owner" } },
      }).then(
        (device) => {
          device.onClosed = () => {
            if (this.open.get(shelfId) === opening) this.open.delete(shelfId);
            this.bridge.detach(shelfId);
          };
          this.bridge.attach(shelfId, device);
          return device;
        },
        (error: unknown) => {
          this.open.delete(shelfId);
          throw error;
        },
      );
      this.open.set(shelfId, opening);
    }
    return opening;
  }

  /// Makes the shelf's database (its store here) by opening it.
  async makeStore(shelfId: string): Promise<void> {
    await this.device(shelfId);
  }

  /// Opens the shelf and fills its cache.
  async show(shelfId: string): Promise<void> {
    await this.device(shelfId);
    await this.bridge.hydrate(shelfId);
  }

  /// Runs a change as the device person; the answer says whether it applied.
  async write(shelfId: string, name: string, args: Record<string, unknown>): Promise<FirstNoteAnswer> {
    const device = await this.device(shelfId);
    const outcome = await device.gesture(
      () => device.engine.mutate(name, args as Parameters<typeof device.engine.mutate>[1]),
      (answer) => answer.status !== "unchanged",
    );
    return outcome.status === "refused" ? { status: "refused", reason: outcome.reason } : { status: "applied" };
  }

  /// Closes the shelf here and removes its database; answers false when it could not.
  async remove(shelfId: string, unlist: () => Promise<void>): Promise<boolean> {
    const opening = this.open.get(shelfId);
    this.open.delete(shelfId);
    this.bridge.detach(shelfId);
    if (opening !== undefined) (await opening.catch(() => undefined))?.close();
    try {
      await this.disks.remove?.(deviceShelfDatabase(shelfId));
    } catch {
      return false;
    }
    await unlist();
    return true;
  }

  newNoteId(): string {
    return newId();
  }
}

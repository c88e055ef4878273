// The device-shelf operations of the account application: each checks its arguments, calls the
// device's list, and answers a frozen record; nothing throws to a screen.

import type { DeviceShelf } from "../../lib/device/deviceShelves/types";
import type { DeviceShelves } from "../../lib/device/deviceShelves/list";
import { shownShelfName } from "./words";

export type DeviceShelfAnswer = Readonly<{ status: "done"; shelfId: string }> | Readonly<{ status: "failed" }>;
export type DeviceDeleteAnswer = Readonly<{ status: "done" }> | Readonly<{ status: "refused"; reason: "name_mismatch" | "syncing" }> | Readonly<{ status: "failed" }>;
export type FindDeviceHomeAnswer = Readonly<{ status: "shelf"; shelfId: string }> | Readonly<{ status: "failed" }>;

export interface DeviceOpsPorts {
  /// Drops the remembered workspace states of a shelf taken off the device.
  readonly forgetWorkspace?: (shelfId: string) => void;
  readonly log?: (...parts: unknown[]) => void;
}

const FAILED = Object.freeze({ status: "failed" as const });
const DONE = Object.freeze({ status: "done" as const });

function text(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

export interface Observer<T> {
  getSnapshot(): T;
  subscribe(listener: () => void): () => void;
}

export function deviceShelfOperations(list: DeviceShelves, ports: DeviceOpsPorts = {}) {
  const log = ports.log ?? console.error;
  return Object.freeze({
    offlineShelvesAvailable: (): boolean => true,

    isDeviceShelf: (args: { shelfId?: unknown }): boolean => {
      const id = text(args?.shelfId);
      return id !== undefined && list.isDeviceShelf(id);
    },

    observeDeviceShelves: (): Observer<readonly DeviceShelf[]> => ({
      getSnapshot: () => list.deviceShelves(),
      subscribe: (listener) => list.subscribe(listener),
    }),

    createDeviceShelf: async (args: { name?: unknown }): Promise<DeviceShelfAnswer> => {
      const name = shownShelfName(text(args?.name) ?? "");
      if (name === "") return FAILED;
      try {
        const { entry } = await list.createDeviceShelf(name);
        return Object.freeze({ status: "done", shelfId: entry.shelfId });
      } catch (error) {
        log("[shelf] could not make a device shelf", error);
        return FAILED;
      }
    },

    renameDeviceShelf: async (args: { shelfId?: unknown; name?: unknown }): Promise<Readonly<{ status: "done" }> | Readonly<{ status: "failed" }>> => {
      const id = text(args?.shelfId);
      const name = shownShelfName(text(args?.name) ?? "");
      if (id === undefined || name === "" || !list.isDeviceShelf(id)) return FAILED;
      try {
        await list.renameDeviceShelf(id, name);
        return DONE;
      } catch (error) {
        log("[shelf] could not rename a device shelf", error);
        return FAILED;
      }
    },

    deleteDeviceShelf: async (args: { shelfId?: unknown; typedName?: unknown }): Promise<DeviceDeleteAnswer> => {
      const id = text(args?.shelfId);
      const entry = id === undefined ? undefined : list.entry(id);
      if (id === undefined || entry === undefined || !list.isDeviceShelf(id)) return FAILED;
      if ((text(args?.typedName) ?? "").trim() !== entry.name.trim()) return Object.freeze({ status: "refused", reason: "name_mismatch" });
      if (entry.state === "converting") return Object.freeze({ status: "refused", reason: "syncing" });
      try {
        if ((await list.deleteDeviceShelf(id)) === "syncing") return Object.freeze({ status: "refused", reason: "syncing" });
        ports.forgetWorkspace?.(id);
        return DONE;
      } catch (error) {
        log("[shelf] could not delete a device shelf", error);
        return FAILED;
      }
    },

    findDeviceHome: async (args: { avoid?: unknown } = {}): Promise<FindDeviceHomeAnswer> => {
      try {
        return Object.freeze({ status: "shelf", shelfId: await list.deviceHome(text(args?.avoid)) });
      } catch (error) {
        log("This device's shelves could not be read", error);
        return FAILED;
      }
    },
  });
}

export type DeviceShelfOperations = ReturnType<typeof deviceShelfOperations>;

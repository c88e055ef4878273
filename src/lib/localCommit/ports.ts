// What the local commit asks of the rest of the page: who holds a shelf and what the person may
// do there, who hears of access refusals, the editor's exit drafts and the clocks of sittings.
// Later parts of the page install their own; the defaults serve a signed-in owner or the
// device's own person.
//
// Single-threaded: the page's event loop.

import type { AppWrite } from "../../../shared/src/engine/device";
import type { Actor } from "../../../shared/src/engine/run";
import { getAuthUserId } from "../authScope";
import { Sittings, type Clocks } from "./sittings";

/** The person of shelves kept only on this device. */
export const DEVICE_PERSON = "device-person";

export interface LocalCommitPorts {
  /** Whether the shelf is kept only on this device (its person is the device's own). */
  isDeviceShelf: (shelfId: string) => boolean;
  /** The person's role on the shelf and, for a reader, the grants by folder ("" the root). */
  roleOf: (shelfId: string, uid: string) => { role: string; grants?: Record<string, string> };
  /** The editor's exit drafts of those sessions up to those versions, as app-store deletions. */
  exitDraftWrites: (shelfId: string, drafts: readonly { sessionId: string; throughVersion: number }[]) => AppWrite[];
  /** Undo's own step push (the undo history installs it). */
  pushWorkspace?: (shelfId: string, push: { mutationIds: string[]; label?: string; place?: string; command?: string }) => void;
}

const defaults: LocalCommitPorts = {
  isDeviceShelf: () => false,
  roleOf: () => ({ role: "owner" }),
  exitDraftWrites: () => [],
};

let ports: LocalCommitPorts = defaults;
let sittings = new Sittings();
const accessListeners = new Set<(shelfId: string, reason: string) => void>();

export function localCommitPorts(): LocalCommitPorts {
  return ports;
}

/** Installs ports (missing ones keep the defaults) and, for tests, the sittings' clocks. */
export function configureLocalCommit(next: Partial<LocalCommitPorts> & { clocks?: Clocks }): void {
  const { clocks, ...rest } = next;
  ports = { ...defaults, ...rest };
  if (clocks !== undefined) sittings = new Sittings(clocks);
}

export function sittingsNow(): Sittings {
  return sittings;
}

/** The account that holds the shelf: the device's own person for a device shelf, else the signed-in account. */
export function accountHolding(shelfId: string): string | null {
  return ports.isDeviceShelf(shelfId) ? DEVICE_PERSON : getAuthUserId();
}

/** The actor the shelf's device runs changes as. */
export function standingOf(shelfId: string): Actor {
  const uid = accountHolding(shelfId) ?? DEVICE_PERSON;
  const { role, grants } = ports.roleOf(shelfId, uid);
  return role === "owner" || grants === undefined ? { uid, role } : { uid, role, grants };
}

/** A reader with no folder grant above "none" may only read. */
export function readOnly(actor: Actor): boolean {
  if (actor.role !== "reader") return false;
  return !Object.values(actor.grants ?? {}).some((level) => level !== "none");
}

/** Hears refusals for lack of access ("read_only", "no_grant", "owner_only"); answers how to stop. */
export function onAccessRefused(fn: (shelfId: string, reason: string) => void): () => void {
  accessListeners.add(fn);
  return () => void accessListeners.delete(fn);
}

export function tellAccessRefused(shelfId: string, reason: string): void {
  for (const fn of [...accessListeners]) {
    try {
      fn(shelfId, reason);
    } catch {
      // A listener's failure never breaks the commit that told it.
    }
  }
}

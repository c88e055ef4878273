// What the refusal keeper asks of the rest of the page: the shelf's name, the stored-files
// client's second sending of bytes and its upload rows, undo's refused history, the account's
// shelf list, and a hook told after each refusal was kept. Each later part of the page installs its own; the
// defaults do nothing, so a refusal they would serve stays kept for the sync notices.
//
// Single-threaded: the page's event loop.

import type { Pend } from "../../../shared/src/engine/disk/contract";
import { histories } from "../history";
import { rescuedStore, type RescuedStore } from "../rescued";

export interface KeeperPorts {
  /** The shelf's name as the person reads it. */
  shelfName(shelfId: string): string;
  /** Sends a file's bytes to the file service again; false when it could not. */
  sendBytesAgain(shelfId: string, fileId: string, sha256: string): Promise<boolean>;
  /** Deletes a refused file's upload row (this shelf's, of that digest, unless it changed) and kicks the upload queue. */
  dropUpload(shelfId: string, fileId: string, sha256: string | undefined): Promise<void>;
  /** Undo revisits the steps naming the refused change. */
  revisitHistory(shelfId: string, mutationId: string, reason: string): void;
  /** Told once a refusal was kept, its type hints registered again; for whoever watches keeping. */
  afterKept(shelfId: string, refused: Pend): Promise<void>;
  /** Reads the account's shelf list again (after an access refusal). */
  rereadShelves(): Promise<void>;
  store: RescuedStore;
  now(): number;
}

const defaults: KeeperPorts = {
  shelfName: () => "",
  sendBytesAgain: () => Promise.resolve(false),
  dropUpload: () => Promise.resolve(),
  revisitHistory: (shelfId, mutationId, reason) => histories.refused(shelfId, [{ id: mutationId, reason }]),
  afterKept: () => Promise.resolve(),
  rereadShelves: () => Promise.resolve(),
  store: rescuedStore,
  now: () => Date.now(),
};

let ports: KeeperPorts = defaults;

export function keeperPorts(): KeeperPorts {
  return ports;
}

/** Installs ports over those installed before (each part of the page installs its own). */
export function configureKeeper(next: Partial<KeeperPorts>): void {
  ports = { ...ports, ...next };
}

/** Puts every port back to its default (tests). */
export function resetKeeper(): void {
  ports = defaults;
}

// Two page-wide storage signals. The room signal: a leader held past the account's storage limit
// waits for room, and room may come when another device's delete lands; whoever sees such a
// delete says so here, and every held leader (and the interface's storage-full notice) looks
// again. And the ask that the browser keep the site's storage.
//
// Single-threaded: the page's event loop (or the helper host's). Nothing here needs a document,
// local storage or a broadcast channel, so it runs in the helper host unchanged.

type RoomListener = () => void;

const roomListeners = new Set<RoomListener>();

/** Hears that room may have come in the account's storage; answers how to stop. */
export function subscribeStorageRoom(listener: RoomListener): () => void {
  roomListeners.add(listener);
  return () => void roomListeners.delete(listener);
}

/** Tells every room listener (their failures are their own). */
export function storageRoomMayHaveCome(): void {
  for (const listener of [...roomListeners]) {
    try {
      listener();
    } catch {
      // A listener's failure does not stop the others hearing.
    }
  }
}

interface StorageManagerLike {
  persisted?: () => Promise<boolean>;
  persist?: () => Promise<boolean>;
}

let persistAsked: Promise<boolean> | undefined;

function storageManager(): StorageManagerLike | undefined {
  try {
    const nav = (globalThis as { navigator?: { storage?: StorageManagerLike } }).navigator;
    return nav?.storage ?? undefined;
  } catch {
    return undefined;
  }
}

async function askPersist(): Promise<boolean> {
  const storage = storageManager();
  if (storage === undefined) return false;
  try {
    if (typeof storage.persisted === "function" && (await storage.persisted()) === true) return true;
    if (typeof storage.persist !== "function") return false;
    return (await storage.persist()) === true;
  } catch {
    return false;
  }
}

/**
 * Asks once per page that the browser keep the site's storage: true when it already does or
 * agrees to. The window's web view has no storage manager (nothing is evicted there: the shell
 * sets no total storage limit), so there it answers false once and never asks again. Never
 * throws; nothing need wait on it.
 */
export function persistStorage(): Promise<boolean> {
  persistAsked ??= askPersist();
  return persistAsked;
}

/** Test support: forgets the room listeners and the persist answer. */
export function resetStorageSignals(): void {
  roomListeners.clear();
  persistAsked = undefined;
}

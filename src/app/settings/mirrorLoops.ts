// The page's mirror loops over the page's own parts: the shell through the page's bridge (the
// fast road for scans and disk steps), each shelf kept open in its registry and bound to the
// shelf cache while its loop runs (the device person's registry for a device shelf, the signed-in
// account's for the others), the shelf cache's changes as wakes, Web Locks so that one window
// runs a shelf's loop, and the page's timers.
//
// Page thread only.

import { getAuthUserId } from "../../lib/authScope";
import type { NativeBridge } from "../../lib/engine/transport/roads";
import type { ShelfDevice } from "../../lib/engine/shelfDevice";
import { MirrorLoopSet, pageShell, shelfMirrorApp, type LoopShelf, type MirrorApp } from "../../lib/mirror/loop";
import { shelfCacheBridge, shelfCaches } from "../../lib/shelfCache";
import { pageShelves } from "../shelves/pageShelves";

/** The free plan's largest file: what a shelf kept only on this device may take. */
export const FREE_LARGEST_FILE = 262_144_000;
const FILE_CAP_KEY = "tesselgrove-file-cap:";

function storedCap(shelfId: string): number | null {
  try {
    const text = globalThis.localStorage?.getItem(FILE_CAP_KEY + shelfId) ?? null;
    const n = text === null ? NaN : Number(text);
    return Number.isSafeInteger(n) && n >= 0 ? n : null;
  } catch {
    return null;
  }
}

function pageLock(name: string, signal: AbortSignal, hold: () => Promise<void>): Promise<void> {
  const locks = (globalThis.navigator as Navigator | undefined)?.locks;
  if (locks === undefined) return hold();
  return locks.request(name, { signal }, hold).then(() => undefined);
}

function loopShelf(shelfId: string, deviceName: Promise<string>): LoopShelf {
  const shelves = pageShelves();
  let kept: { registry: { unkeep(shelf: string): void; ended?: boolean }; device: ShelfDevice } | undefined;
  const isDevice = () => shelves.list.isDeviceShelf(shelfId);
  const apps = new Map<boolean, MirrorApp>();
  return {
    async app() {
      await shelves.list.ready();
      const device = await deviceName;
      const deviceShelf = isDevice();
      let registry;
      if (deviceShelf) registry = shelves.engines?.registry;
      else {
        const uid = getAuthUserId();
        registry = uid === null ? undefined : shelves.accounts.registry(uid);
      }
      if (registry === undefined || registry.ended) throw new Error("the shelf is not open on this device");
      // Kept open while the loop runs, and bound to the cache (showing another shelf lets the
      // cache go of this one; the next pass binds it again).
      const opened = await registry.keep(shelfId);
      kept = { registry, device: opened };
      if (shelfCacheBridge.deviceOf(shelfId) !== opened) {
        shelfCacheBridge.attach(shelfId, opened);
        await shelfCacheBridge.hydrate(shelfId);
      }
      let app = apps.get(deviceShelf);
      if (app === undefined) apps.set(deviceShelf, (app = shelfMirrorApp(shelfId, { device, synced: !deviceShelf })));
      return app;
    },
    changes: (listener) => shelfCaches.subscribe(shelfId, listener),
    maxFileBytes: () => (isDevice() ? FREE_LARGEST_FILE : (storedCap(shelfId) ?? FREE_LARGEST_FILE)),
    release() {
      if (kept === undefined) return;
      const { registry } = kept;
      kept = undefined;
      if (registry.ended !== true) registry.unkeep(shelfId);
    },
  };
}

let built: MirrorLoopSet | undefined;

/// The page's loops, built once; undefined outside the desktop shell.
export function pageMirrorLoops(): MirrorLoopSet | undefined {
  const bridge = (globalThis as { __TG_INTERNALS__?: NativeBridge }).__TG_INTERNALS__;
  if (bridge === undefined) return undefined;
  if (built !== undefined) return built;
  const invoke = (command: string, args?: Record<string, unknown>) => bridge.invoke(command, args ?? {});
  // This computer's name, written on bytes the mirror replaced; none when the shell cannot tell.
  const deviceName = invoke("mirror_folder").then(
    (info) => {
      const named = (info as { device?: unknown } | null)?.device;
      return typeof named === "string" ? named : "";
    },
    () => "",
  );
  built = new MirrorLoopSet({
    shell: pageShell(bridge),
    invoke,
    shelf: (shelfId) => loopShelf(shelfId, deviceName),
    timers: { set: (run, ms) => setTimeout(run, ms), clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>) },
    lock: pageLock,
    hasFileRow: (shelfId, sha256, size) => shelfCaches.live("file", shelfId).some((row) => row.sha256 === sha256 && row.size === size),
    // Bytes come only from the shelf's stored files on the service: a shelf kept on this device
    // has none to fetch from, so a placeholder whose copy was removed stays without its bytes.
    fetchBytes: async () => "refused",
    log: (line, ...detail) => console.warn(line, ...detail),
  });
  return built;
}

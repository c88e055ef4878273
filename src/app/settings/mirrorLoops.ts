// The page's mirror loops over the page's own parts: the shell through the page's bridge (the
// fast road for scans and disk steps), each shelf kept open in its registry and bound to the
// shelf cache while its loop runs (the device person's registry for a device shelf, the signed-in
// account's for the others), the shelf cache's changes as wakes, Web Locks so that one window
// runs a shelf's loop, and the page's timers.
//
// Page thread only.

import { netFetch, request } from "../../lib/api";
import { getAuthUserId } from "../../lib/authScope";
import { BytesFetcher, readFilesSession, type FetchWord, type FilesSession } from "../../lib/engine/transport/fetchBytes";
import { StoredFiles } from "../../lib/engine/transport/files";
import type { NativeBridge } from "../../lib/engine/transport/roads";
import type { ShelfDevice } from "../../lib/engine/shelfDevice";
import { MirrorLoopSet, pageShell, shelfMirrorApp, type LoopShelf, type MirrorApp, type PageShell } from "../../lib/mirror/loop";
import { runEnv } from "../../lib/runEnv";
import { shelfCacheBridge, shelfCaches } from "../../lib/shelfCache";
import { pageFileRows } from "../../lib/storedFiles";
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

/// The shelf's files session from the service. Its file cap is kept for offline use when this
/// page's storage has room; a full storage costs the cap, never the session.
export async function askFilesSession(shelfId: string, ask: typeof request = request): Promise<FilesSession> {
  const session = readFilesSession(await ask<unknown>("/api/files/session", {}, shelfId, "json", true));
  if (session === undefined) throw new Error("the files session's answer is not one");
  if (session.maxFileBytes !== null) {
    try {
      globalThis.localStorage?.setItem(FILE_CAP_KEY + shelfId, String(session.maxFileBytes));
    } catch {
      // The cap kept before, if any, stands until the storage has room again.
    }
  }
  return session;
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

/** The mirror's word for a fetch's: its bytes came, the service did not answer, or it will not serve them. */
export function fetchOutcomeOf(word: FetchWord): "fetched" | "unanswered" | "refused" {
  return word === "fetched" || word === "unanswered" ? word : "refused";
}

/** Bytes from the file service into the stored files, over the page's road and session. */
function pageBytesFetcher(bridge: NativeBridge, shell: PageShell): BytesFetcher {
  let files: Promise<StoredFiles> | undefined;
  const stored = () => (files ??= shell.road().then((road) => new StoredFiles(road, bridge)));
  return new BytesFetcher({
    filesBase: () => runEnv().VITE_FILES_URL ?? "",
    session: (shelfId) => askFilesSession(shelfId),
    landed: async (shelfId, sha256) => {
      const answer = await request<unknown>(`/api/files/landed?sha256=${sha256}`, {}, shelfId, "json", true);
      const landed = (answer as { landed?: unknown } | null)?.landed;
      return typeof landed === "boolean" ? landed : null;
    },
    fetch: netFetch,
    stored: async (key) => {
      const files = await stored();
      const found = await files.readRange(key, 0, 0);
      if (found.type !== "ok") return false;
      await files.touch(key);
      return true;
    },
    room: async () => (await stored()).room(),
    write: async (key, bytes) => (await stored()).write(key, bytes),
    sha256: async (bytes) => {
      const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes as Uint8Array<ArrayBuffer>));
      return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
    },
    now: () => Date.now(),
    log: (line, ...detail) => console.warn(line, ...detail),
  });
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
  const shell = pageShell(bridge);
  const fetcher = pageBytesFetcher(bridge, shell);
  built = new MirrorLoopSet({
    shell,
    invoke,
    shelf: (shelfId) => loopShelf(shelfId, deviceName),
    timers: { set: (run, ms) => setTimeout(run, ms), clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>) },
    lock: pageLock,
    owedUploads: async (shelfId) => (await pageFileRows()?.owedUploads(shelfId)) ?? 0,
    hasFileRow: (shelfId, sha256, size) => shelfCaches.live("file", shelfId).some((row) => row.sha256 === sha256 && row.size === size),
    // Bytes come only from the shelf's stored files on the service: a shelf kept on this device
    // has none to fetch from, so a placeholder whose copy was removed stays without its bytes.
    fetchBytes: async (shelfId, sha256, size) => (pageShelves().list.isDeviceShelf(shelfId) ? "refused" : fetchOutcomeOf(await fetcher.fetchBytesToDevice(shelfId, sha256, size))),
    log: (line, ...detail) => console.warn(line, ...detail),
  });
  return built;
}

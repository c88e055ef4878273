// The device's shelves as every window of the page sees them: the list read whole, the steps
// that make, build, rename, delete and retire shelves, the removal of what another window left
// half done, and the device home a signed-out window opens at "/".
//
// Between windows order is kept by Web Locks: one build per shelf, one removal per shelf (the
// delete lock, then inside it the move's lock, the same order everywhere), one device-home
// choice at a time. Other windows hear of every change on "tesselgrove:device-shelves".
//
// Page thread only.

import type { ChannelLike, DeviceShelvesPorts } from "./ports";
import { DeviceShelfStore } from "./store";
import {
  BEING_REMOVED,
  BUILD_GONE,
  BUILD_NOT_ZIP,
  DEVICE_CHANNEL,
  FILES_NOT_CLEARED,
  HOME_LOCK,
  NOT_AVAILABLE,
  NOT_CLOSED,
  NOT_GOING,
  NOT_ON_DEVICE,
  NO_LONGER_HERE,
  buildLock,
  convertLock,
  deleteLock,
  isDeviceState,
  isHidden,
  type DeviceShelf,
  type DeviceShelfEntry,
  type SyncFault,
} from "./types";
import { FIRST_NOTE_TITLE, FIRST_SHELF_NAME, WELCOME_TEXT } from "./welcome";

/** A device-home search gives up after this many turns of a lost lease. */
const HOME_TRIES = 20;
const FIRST_NOTE_DRAIN_MS = 10_000;
/** Deletion passes asked again while one runs: each pass takes every "deleting" entry. */
const DELETION_PASSES = 8;

export class DeviceShelves {
  private store: DeviceShelfStore | undefined;
  private entries: readonly DeviceShelfEntry[] = [];
  private shown: readonly DeviceShelf[] = Object.freeze([]);
  private readonly listeners = new Set<() => void>();
  private channel: ChannelLike | undefined;
  private started: Promise<void> | undefined;
  private readonly firstRead: Promise<void>;
  private resolveFirstRead: () => void = () => undefined;
  private rejectFirstRead: (error: unknown) => void = () => undefined;
  private home: Promise<string> | undefined;
  private deletions: Promise<void> | undefined;
  private deletionsAgain = false;

  constructor(private readonly ports: DeviceShelvesPorts) {
    this.firstRead = new Promise((resolve, reject) => {
      this.resolveFirstRead = resolve;
      this.rejectFirstRead = reject;
    });
    // Nobody may be waiting: a failed first read is told through `ready` and the log.
    this.firstRead.catch(() => undefined);
  }

  private log(...parts: unknown[]): void {
    (this.ports.log ?? console.error)(...parts);
  }

  // ---- start and reading -------------------------------------------------------------------

  /// Opens the list and reads it (once per page); then opens the device person's marks when
  /// any shelf is kept here, removes builds left unfinished and finishes deletions.
  start(): Promise<void> {
    this.started ??= this.startNow().catch((error: unknown) => {
      this.log("This device's shelves could not be read", error);
      this.rejectFirstRead(error);
      throw error;
    });
    return this.started;
  }

  private async startNow(): Promise<void> {
    this.store = await DeviceShelfStore.open(this.ports.idb);
    this.channel = this.ports.channel?.(DEVICE_CHANNEL);
    if (this.channel !== undefined)
      this.channel.onmessage = (event) => {
        if ((event.data as { type?: unknown } | null)?.type === "changed") void this.refresh().catch((error: unknown) => this.log("[device] the list of shelves could not be read again", error));
      };
    await this.refresh();
    this.resolveFirstRead();
    if (this.entries.some((entry) => !isHidden(entry))) await this.openMarks();
    await this.removeUnfinishedBuilds();
    await this.finishDeletions();
  }

  /// Resolves once the list was first read; fails when it could not be.
  ready(): Promise<void> {
    return this.firstRead;
  }

  /// Closes the list and the channel (tests; a page keeps its list while it lives).
  close(): void {
    this.channel?.close();
    this.channel = undefined;
    this.store?.close();
  }

  private need(): DeviceShelfStore {
    if (this.store === undefined) throw new Error(NOT_AVAILABLE);
    return this.store;
  }

  /// Reads the list again; listeners hear of it when it changed, and entries being deleted are
  /// finished.
  async refresh(): Promise<void> {
    const entries = await this.need().list();
    const changed = JSON.stringify(entries) !== JSON.stringify(this.entries);
    this.entries = entries;
    if (changed) {
      this.shown = Object.freeze(
        entries.filter((e) => e.state === "ready" || e.state === "converting").map((e) => Object.freeze({ shelfId: e.shelfId, name: e.name, syncing: e.state === "converting" })),
      );
      for (const listener of [...this.listeners]) {
        try {
          listener();
        } catch (error) {
          this.log("[device] a listener of the list failed", error);
        }
      }
    }
    if (entries.some((e) => e.state === "deleting")) void this.finishDeletions();
  }

  private async changed(): Promise<void> {
    await this.refresh();
    this.channel?.postMessage({ type: "changed" });
  }

  private async openMarks(): Promise<void> {
    try {
      await this.ports.openDevicePersonMarks();
    } catch (error) {
      // Marks are the person's visits and bookmarks: a shelf is made and opened without them.
      this.log("[device] the device person's marks could not be opened", error);
    }
  }

  // ---- readers -------------------------------------------------------------------------------

  entry(shelfId: string): DeviceShelfEntry | undefined {
    return this.entries.find((e) => e.shelfId === shelfId);
  }

  /// A shelf in use, being built or being moved here.
  isDeviceShelf(shelfId: string): boolean {
    return isDeviceState(this.entry(shelfId)?.state);
  }

  /// Whether the shelf is a device shelf as the database holds it now (another window may have
  /// changed it since this window last read the list).
  async isDeviceShelfNow(shelfId: string): Promise<boolean> {
    await this.ready();
    return isDeviceState((await this.need().get(shelfId))?.state);
  }

  /// The shelves the person sees: "ready" and "converting", the same array until a change.
  deviceShelves(): readonly DeviceShelf[] {
    return this.shown;
  }

  allEntries(): readonly DeviceShelfEntry[] {
    return this.entries;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /// The words for a shelf being removed or retired; nothing for any other.
  shelfGoneWords(shelfId: string): string | undefined {
    const state = this.entry(shelfId)?.state;
    if (state === "deleting") return BEING_REMOVED;
    if (state === "deleted") return NO_LONGER_HERE;
    return undefined;
  }

  /// Whether a build or a move is under way (the sweep of stored files waits for none).
  anyBuildOrMove(): boolean {
    return this.entries.some((e) => e.state === "copying" || e.state === "converting");
  }

  // ---- making --------------------------------------------------------------------------------

  /// Makes a device shelf with its offline store. With `unlessAny`, a "ready" shelf other than
  /// `unlessAny.avoid` answers instead (the device home). A shelf whose store could not be made
  /// is marked "deleting" and removed, so no "ready" entry is left without a store.
  async createDeviceShelf(name: string, unlessAny?: { avoid?: string }): Promise<{ entry: DeviceShelfEntry; made: boolean }> {
    await this.ready();
    const store = this.need();
    const wasEmpty = !this.entries.some((e) => e.state === "ready" || e.state === "converting");
    const fresh = { shelfId: this.ports.newShelfId(), name, createdAt: this.ports.now(), state: "ready" as const };
    if (unlessAny !== undefined) {
      const answer = await store.addUnlessAny(fresh, { state: "ready", ...(unlessAny.avoid === undefined ? {} : { except: unlessAny.avoid }) });
      if (!answer.added) {
        await this.refresh();
        return { entry: answer.entry, made: false };
      }
    } else await store.add(fresh);
    try {
      await this.ports.makeStore(fresh.shelfId);
    } catch (error) {
      try {
        await store.setDeleting(fresh.shelfId);
        await this.changed();
        await this.remove(fresh.shelfId);
      } catch (failure) {
        this.log("[device] a shelf whose store could not be made is removed by the next window to start", failure);
      }
      await this.refresh().catch(() => undefined);
      throw error;
    }
    await this.changed();
    if (wasEmpty) await this.openMarks();
    return { entry: this.entry(fresh.shelfId) ?? fresh, made: true };
  }

  /// Builds a shelf from an archive: made "copying" under its build lock, its store made, the
  /// build run; a failed build is given up and removed, and its error passed on.
  async buildDeviceShelf<T>(name: string, build: (entry: DeviceShelfEntry) => Promise<T>): Promise<T> {
    await this.ready();
    const store = this.need();
    const entry: DeviceShelfEntry = { shelfId: this.ports.newShelfId(), name, createdAt: this.ports.now(), state: "copying" };
    return this.ports.locks.request(buildLock(entry.shelfId), async () => {
      await store.add(entry);
      await this.changed();
      try {
        await this.ports.makeStore(entry.shelfId);
        return await build(entry);
      } catch (error) {
        try {
          if (await store.giveUpCopying(entry.shelfId)) {
            await this.changed();
            await this.remove(entry.shelfId);
          }
        } catch (failure) {
          this.log("[device] a build given up is removed by the next window to start", failure);
        }
        throw error;
      }
    });
  }

  /// A finished build becomes a "ready" shelf.
  async finishBuild(shelfId: string): Promise<void> {
    const hadAny = this.entries.some((e) => e.state === "ready" || e.state === "converting");
    if (!(await this.need().finishCopying(shelfId))) throw new Error(BUILD_GONE);
    await this.changed();
    if (!hadAny) await this.openMarks();
  }

  /// A finished build goes to the account: it becomes "converting" with a new run, and its move starts.
  async finishBuildToAccount(shelfId: string, userId: string): Promise<void> {
    const hadAny = this.entries.some((e) => e.state === "ready" || e.state === "converting");
    if (!(await this.need().finishCopying(shelfId, { syncedBy: userId, run: this.ports.newRunId() }))) throw new Error(BUILD_NOT_ZIP);
    await this.changed();
    if (!hadAny) await this.openMarks();
    this.ports.startMove?.(shelfId);
  }

  // ---- renaming and deleting -----------------------------------------------------------------

  /// Renames the shelf; the same name is written and told all the same.
  async renameDeviceShelf(shelfId: string, name: string): Promise<boolean> {
    const renamed = await this.need().rename(shelfId, name);
    await this.changed();
    return renamed;
  }

  /// Takes a shelf off the device: "syncing" while it is being moved (nothing removed), else
  /// "done" once it is marked (a removal that fails is finished by the next window to start).
  async deleteDeviceShelf(shelfId: string): Promise<"done" | "syncing"> {
    await this.ready();
    if (!this.isDeviceShelf(shelfId)) throw new Error(NOT_ON_DEVICE);
    const state = await this.need().setDeleting(shelfId);
    if (state === "converting") return "syncing";
    if (state !== "deleting") throw new Error(NOT_ON_DEVICE);
    await this.changed();
    try {
      await this.remove(shelfId);
    } catch (error) {
      this.log("[device] a deleted shelf is finished by the next window to start", error);
    }
    return "done";
  }

  /// Removes one "deleting" shelf, in any window: its stored files' rows, its engine and offline
  /// store, then its entry retired. Waits for a move of the shelf under way in another window.
  async remove(shelfId: string): Promise<void> {
    const store = this.need();
    await this.ports.locks.request(deleteLock(shelfId), () =>
      this.ports.locks.request(convertLock(shelfId), async () => {
        const entry = await store.get(shelfId);
        if (entry?.state !== "deleting") return;
        let filesError: Error | undefined;
        try {
          await this.ports.clearStoredFiles(shelfId);
        } catch {
          filesError = new Error(FILES_NOT_CLEARED);
        }
        const closed = await this.ports.removeShelf(shelfId, entry.gaveUp === true ? "copy_abandoned" : "deleted", async () => {
          if (filesError !== undefined) throw filesError;
          await store.retire(shelfId);
          await this.changed();
        });
        if (!closed) throw new Error(NOT_CLOSED);
        this.ports.forgetOpenView?.(shelfId);
      }),
    );
  }

  /// Removes every "deleting" entry in turn; one pass at a time, a request during a pass makes
  /// it run once more.
  finishDeletions(): Promise<void> {
    if (this.deletions !== undefined) {
      this.deletionsAgain = true;
      return this.deletions;
    }
    this.deletions = (async () => {
      for (let pass = 0; pass < DELETION_PASSES; pass++) {
        this.deletionsAgain = false;
        for (const entry of this.entries.filter((e) => e.state === "deleting")) {
          try {
            await this.remove(entry.shelfId);
          } catch (error) {
            this.log("[device] a shelf being removed could not be taken off this device", error);
          }
        }
        if (!this.deletionsAgain) break;
      }
    })().finally(() => {
      this.deletions = undefined;
    });
    return this.deletions;
  }

  /// Builds another window left unfinished: each waits for its build lock (a build under way
  /// finishes first) and, still "copying", is given up and removed.
  async removeUnfinishedBuilds(): Promise<void> {
    const store = this.need();
    for (const entry of this.entries.filter((e) => e.state === "copying")) {
      try {
        await this.ports.locks.request(buildLock(entry.shelfId), async () => {
          if ((await store.get(entry.shelfId))?.state !== "copying") return;
          if (await store.giveUpCopying(entry.shelfId)) {
            await this.changed();
            await this.remove(entry.shelfId);
          }
        });
      } catch (error) {
        this.log("[zip shelf] an unfinished build could not be removed", error);
      }
    }
    await this.refresh();
  }

  // ---- the device home -----------------------------------------------------------------------

  /// The shelf a signed-out window opens: the last opened device shelf, else the first ready
  /// one, else a new "My Shelf" with its welcome note. One search per window at a time; across
  /// windows one choice at a time, so two windows opening at once make one shelf.
  deviceHome(avoid?: string): Promise<string> {
    this.home ??= this.searchHome(avoid).finally(() => {
      this.home = undefined;
    });
    return this.home;
  }

  private async searchHome(avoid: string | undefined): Promise<string> {
    await this.ready();
    for (let attempt = 0; attempt < HOME_TRIES; attempt++) {
      const answer = await this.ports.locks.request(HOME_LOCK, async (): Promise<string | undefined> => {
        await this.refresh();
        const last = this.ports.lastShelfId();
        if (last !== null && last !== avoid && this.isDeviceShelf(last)) return last;
        const ready = this.entries.find((e) => e.state === "ready" && e.shelfId !== avoid);
        if (ready !== undefined) return ready.shelfId;
        if (this.ports.leaseLost?.() === true) return undefined;
        const { entry, made } = await this.createDeviceShelf(FIRST_SHELF_NAME, avoid === undefined ? {} : { avoid });
        if (made) await this.writeFirstNote(entry.shelfId);
        return entry.shelfId;
      });
      if (answer !== undefined) return answer;
    }
    throw new Error("[device] the device home could not be chosen: the lock kept slipping");
  }

  private async writeFirstNote(shelfId: string): Promise<void> {
    try {
      const name = "note.create";
      const answer = await this.ports.writeAsDevicePerson(shelfId, name, { id: this.ports.newNoteId(), title: FIRST_NOTE_TITLE, folderId: null, content: WELCOME_TEXT });
      if (answer.status === "refused") throw new Error(name + " was refused: " + answer.reason);
      await this.ports.drained(shelfId, FIRST_NOTE_DRAIN_MS);
    } catch (error) {
      // The shelf is there to write in all the same; only the welcome is missing.
      this.log("The first note could not be written into", shelfId, error);
    }
  }

  // ---- a move's states (moving a shelf to the cloud writes them) -------------------------------

  private async wrote<T>(answer: Promise<T>): Promise<T> {
    const value = await answer;
    await this.changed();
    return value;
  }

  setConverting(shelfId: string, syncedBy: string, run: string): Promise<"stopped" | "listed" | "not_ready"> {
    return this.wrote(this.need().setConverting(shelfId, syncedBy, run));
  }
  clearPressStop(shelfId: string): Promise<boolean> {
    return this.wrote(this.need().clearPressStop(shelfId));
  }
  setSyncFault(shelfId: string, fault: SyncFault): Promise<boolean> {
    return this.wrote(this.need().setSyncFault(shelfId, fault));
  }
  setStopping(shelfId: string, alsoReady = false): Promise<boolean> {
    return this.wrote(this.need().setStopping(shelfId, alsoReady));
  }
  setStopped(shelfId: string, owed: { run: string; by: string }): Promise<boolean> {
    return this.wrote(this.need().setStopped(shelfId, owed));
  }
  clearStopOwed(shelfId: string, run: string): Promise<boolean> {
    return this.wrote(this.need().clearStopOwed(shelfId, run));
  }
  setReady(shelfId: string): Promise<boolean> {
    return this.wrote(this.need().setReady(shelfId));
  }
  setConverted(shelfId: string, syncedAs: string, syncedBy: string, plan: { head: number; oldestSeq: number }): Promise<boolean> {
    return this.wrote(this.need().setConverted(shelfId, syncedAs, syncedBy, plan));
  }
  /// Retires an unsettled "converted" entry.
  settle(shelfId: string): Promise<boolean> {
    return this.wrote(this.need().retire(shelfId));
  }

  /// Fails unless the shelf is still going to (or gone to) this account.
  async checkGoing(shelfId: string, userId: string): Promise<void> {
    const entry = await this.need().get(shelfId);
    if ((entry?.state !== "converting" && entry?.state !== "converted") || entry.syncedBy !== userId) throw new Error(NOT_GOING);
  }

  /// True when Stop was pressed, or the shelf is no longer being moved.
  async stopAsked(shelfId: string): Promise<boolean> {
    const entry = await this.need().get(shelfId);
    return entry?.stopping === true || (entry?.state !== "converting" && entry?.state !== "converted");
  }
}

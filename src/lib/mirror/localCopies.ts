// The page's side of the Markdown Mirror: which shelves are mirrored and into which folders,
// each shelf's local copy state, turning a shelf's mirror on and off, the erase plan, and what
// the shell is told on every change (the tray panel's rows, and whether the program must keep
// running in the background).
//
// Turning on:  no entry ─ name + mirror_make ─▶ entry saved ─▶ loop started ─▶ "starting" ─▶ passes
// Turning off: loop stopped ─▶ entry marked erase ("Erasing its folder.") ─▶ mirror_erase
//              ─▶ entry gone ("Off"), or kept marked with the failure as its problem, finished
//              first when the shelf is next turned on.
//
// Handing over (a device shelf moved to the account becomes the new shelf):
//   begin:  entry notes movingTo ─▶ shelf marked moving ─▶ loop stopped, folder closed
//   finish: handed over: entry under the new id, the old id among `formerly` ─▶ staged entries
//           renamed (mirror_rehome) │ not handed over: movingTo dropped
//           ─▶ either way the mark goes and the loop of the shelf that keeps the folder starts
//   start:  an entry still moving is finished when the old shelf is no longer on the device,
//           else it goes on mirroring the old shelf.
//
// Every change runs on one chain, so two quick switches never interleave their disk work.
// Single-threaded (the page's).

import { freeNames, NO_FREE_FOLDER_NAME } from "./folderName";
import { anyMirrored, entryFor, isMirrored, readMirrorSettings, writeMirrorSettings, type MirrorEntry, type MirrorSettings, type TextStore } from "./settings";
import { EMPTY_PLAN, OFF_STATE, parsePlan, passFields, type ErasePlan, type LocalCopyState, type MirrorPassOutcome } from "./status";

/// The shell's commands, as the page calls them.
export interface ShellInvoker {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
}

/// The app's own entries in a shelf's folder (what erasing may delete without asking): files by
/// entry id with the digest of the content the app wrote, and folders by entry id.
export interface OwnedEntries {
  readonly files: Readonly<Record<string, string>>;
  readonly dirs: readonly string[];
}

/// The shelves' mirror loops. Until the loop is part of the page, loops that never report leave
/// each mirrored shelf "starting".
export interface MirrorLoops {
  /// `made`: the folder was made just now for this shelf, so whatever root the shelf remembers
  /// is an older folder's and the new one is its own from the first pass.
  start(shelfId: string, folder: string, report: (outcome: MirrorPassOutcome) => void, options?: { made?: boolean }): void;
  stop(shelfId: string): Promise<void> | void;
  owned(shelfId: string): OwnedEntries;
  /// Fetches being served and mirror uploads not landed, for the tray's rows.
  transfers?(shelfId: string): number;
  /// Hears the loops' changes (transfers starting and ending).
  subscribe?(listener: () => void): () => void;
}

export const IDLE_LOOPS: MirrorLoops = Object.freeze({
  start: () => undefined,
  stop: () => undefined,
  owned: () => ({ files: {}, dirs: [] }),
});

export interface MirrorableShelf {
  readonly shelfId: string;
  readonly name: string;
}

/// The shelves that could be mirrored, the device's own first, then the account's.
export interface ShelfSource {
  shelves(): readonly MirrorableShelf[];
  subscribe(listener: () => void): () => void;
}

export interface LocalCopyPorts {
  /// The desktop shell, or null where there is none (no mirror there).
  shell: ShellInvoker | null;
  store: () => TextStore | undefined;
  loops: MirrorLoops;
  shelves: ShelfSource;
  log(line: string, ...detail: unknown[]): void;
  /// Whether a shelf is still one of this device's own shelves (not yet handed over to the
  /// account); undefined when it cannot be told, which counts as still here.
  onDevice?(shelfId: string): boolean | undefined;
  /// Waits `ms` (the gaps between tries of renaming staged entries); tests pass no time.
  wait?(ms: number): Promise<void>;
}

/// Tries of renaming a former shelf's staged entries, and the gap unit between them.
export const REHOME_TRIES = 3;
export const REHOME_GAP_MS = 200;

export interface LocalCopyRow {
  readonly shelfId: string;
  readonly name: string;
  readonly state: LocalCopyState;
  readonly erasing: boolean;
}

/// One row of the tray panel's status.
export interface TrayRow {
  shelfId: string;
  name: string;
  on: boolean;
  folder: string | null;
  status: string;
  held: number;
  tooLarge: number;
  heldFiles: readonly string[];
  tooLargeFiles: readonly string[];
  problem: string | null;
  transfers: number;
}

interface MirrorInfo {
  root: string | null;
  names: string[];
}

function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  return error instanceof Error ? error.message : String(error);
}

export class LocalCopies {
  private readonly passes = new Map<string, MirrorPassOutcome>();
  private readonly kept = new Map<string, readonly string[]>();
  private readonly problems = new Map<string, string>();
  private readonly listeners = new Set<() => void>();
  private chain: Promise<unknown> = Promise.resolve();
  private root: string | null = null;
  private backgroundSent: boolean | undefined;
  private started = false;
  private stopShelves: (() => void) | undefined;
  /// Shelves being handed over: no loop starts for them and their switch waits.
  private readonly moving = new Set<string>();

  constructor(private readonly ports: LocalCopyPorts) {}

  get available(): boolean {
    return this.ports.shell !== null;
  }

  private settings(): MirrorSettings {
    return readMirrorSettings(this.ports.store());
  }

  private save(settings: MirrorSettings): void {
    if (!writeMirrorSettings(this.ports.store(), settings)) this.ports.log("[mirror] the mirror settings could not be stored");
  }

  private folderPath(entry: MirrorEntry | undefined): string | null {
    if (!entry || this.root === null) return null;
    return `${this.root.replace(/\/+$/, "")}/${entry.folder}`;
  }

  /// Starts the loops of every mirrored shelf, finishes erases left half done, and tells the
  /// shell the first status. Idempotent.
  start(): Promise<void> {
    if (this.started || !this.available) return this.chain.then(() => undefined);
    this.started = true;
    const stopShelves = this.ports.shelves.subscribe(() => this.changed());
    // Passes are told through each loop's report; only transfers moving are news here.
    let transfers = "";
    const stopLoops = this.ports.loops.subscribe?.(() => {
      const now = this.rows()
        .map((row) => this.ports.loops.transfers?.(row.shelfId) ?? 0)
        .join(",");
      if (now === transfers) return;
      transfers = now;
      this.changed();
    });
    this.stopShelves = () => {
      stopShelves();
      stopLoops?.();
    };
    return this.run(async () => {
      await this.readInfo();
      const settings = this.settings();
      // Nothing mirrored is the shell's own state at start: telling it "off" would show a
      // window the program was started hidden with.
      if (!anyMirrored(settings)) this.backgroundSent = false;
      for (const [shelfId, entry] of Object.entries(settings)) {
        if (entry.erase) await this.erase(shelfId, entry);
        else if (entry.movingTo !== undefined) await this.resumeHandOver(shelfId, entry.movingTo);
        else this.startLoop(shelfId, entry);
      }
      this.changed();
    });
  }

  stop(): void {
    this.stopShelves?.();
    this.stopShelves = undefined;
  }

  private run<T>(task: () => Promise<T>): Promise<T> {
    const next = this.chain.then(task, task);
    this.chain = next.catch(() => undefined);
    return next;
  }

  private async readInfo(): Promise<MirrorInfo> {
    try {
      const info = (await this.ports.shell!.invoke("mirror_folder")) as Record<string, unknown> | null;
      const root = typeof info?.root === "string" && info.root !== "" ? info.root : null;
      const names = Array.isArray(info?.names) ? info.names.filter((n): n is string => typeof n === "string") : [];
      this.root = root ?? this.root;
      return { root, names };
    } catch (error) {
      this.ports.log("[mirror] the mirror folder could not be read:", errorText(error));
      return { root: null, names: [] };
    }
  }

  private startLoop(shelfId: string, entry: MirrorEntry, made = false): void {
    if (this.moving.has(shelfId)) return;
    this.passes.delete(shelfId);
    try {
      this.ports.loops.start(
        shelfId,
        entry.folder,
        (outcome) => {
          if (!isMirrored(this.settings(), shelfId)) return;
          this.passes.set(shelfId, outcome);
          this.changed();
        },
        made ? { made: true } : undefined,
      );
    } catch (error) {
      this.ports.log("[mirror] the shelf's mirror loop did not start:", shelfId, errorText(error));
    }
  }

  /// The state of one shelf.
  state(shelfId: string): LocalCopyState {
    if (!this.available || typeof shelfId !== "string" || shelfId === "") return OFF_STATE;
    const entry = entryFor(this.settings(), shelfId);
    const problem = this.problems.get(shelfId) ?? null;
    if (entry === undefined || entry.erase !== undefined) {
      return Object.freeze({
        ...OFF_STATE,
        available: true,
        folder: entry ? this.folderPath(entry) : null,
        problem,
        kept: this.kept.get(shelfId) ?? [],
      });
    }
    return Object.freeze({
      ...OFF_STATE,
      ...passFields(this.passes.get(shelfId)),
      available: true,
      on: true,
      folder: this.folderPath(entry),
    });
  }

  /// The mirrorable shelves with their states: the source's shelves in its order, then any
  /// shelf still named in the mirror settings, each once.
  rows(): readonly LocalCopyRow[] {
    if (!this.available) return [];
    const settings = this.settings();
    const seen = new Set<string>();
    const rows: LocalCopyRow[] = [];
    const add = (shelfId: string, name: string | undefined) => {
      if (seen.has(shelfId)) return;
      seen.add(shelfId);
      const entry = entryFor(settings, shelfId);
      const shown = name && name.trim() !== "" ? name : (entry?.folder ?? "Shelf");
      rows.push(Object.freeze({ shelfId, name: shown, state: this.state(shelfId), erasing: entry?.erase !== undefined }));
    };
    for (const shelf of this.ports.shelves.shelves()) add(shelf.shelfId, shelf.name);
    for (const shelfId of Object.keys(settings)) add(shelfId, undefined);
    return rows;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /// Tells the observers and the shell; whether any shelf is mirrored goes to the shell only
  /// when it changed, and a failed send is tried again at the next change.
  private changed(): void {
    for (const listener of Array.from(this.listeners)) {
      try {
        listener();
      } catch (error) {
        this.ports.log("[mirror] a listener failed:", errorText(error));
      }
    }
    const shell = this.ports.shell;
    if (shell === null) return;
    const rows = this.rows();
    const tray: TrayRow[] = rows.map(({ shelfId, name, state }) => ({
      shelfId,
      name,
      on: state.on,
      folder: state.folder,
      status: state.status,
      held: state.held,
      tooLarge: state.tooLarge,
      heldFiles: state.heldFiles,
      tooLargeFiles: state.tooLargeFiles,
      problem: state.problem,
      transfers: this.ports.loops.transfers?.(shelfId) ?? 0,
    }));
    shell.invoke("tray_status", { status: JSON.stringify(tray) }).catch((error: unknown) => this.ports.log("[mirror] the tray status was not sent:", errorText(error)));
    const on = anyMirrored(this.settings());
    if (on !== this.backgroundSent) {
      shell.invoke("mirror_background", { on }).then(
        () => {
          this.backgroundSent = on;
        },
        (error: unknown) => this.ports.log("[mirror] the background state was not sent:", errorText(error)),
      );
    }
  }

  /// Turns a shelf's mirror on or off; answers the shelf's new state.
  setLocalCopy(args: { shelfId?: unknown; on?: unknown; deleteForGood?: unknown }): Promise<LocalCopyState> {
    const shelfId = typeof args.shelfId === "string" ? args.shelfId.trim() : "";
    if (shelfId === "" || typeof args.on !== "boolean" || !this.available) return Promise.resolve(OFF_STATE);
    const forGood = Array.isArray(args.deleteForGood) ? args.deleteForGood.filter((p): p is string => typeof p === "string") : [];
    const on = args.on;
    return this.run(async () => {
      // A shelf being handed over keeps its folder as it is until the hand-over ends.
      if (this.moving.has(shelfId)) return this.state(shelfId);
      if (on) await this.turnOn(shelfId);
      else await this.turnOff(shelfId, forGood);
      this.changed();
      return this.state(shelfId);
    });
  }

  private async turnOn(shelfId: string): Promise<void> {
    this.problems.delete(shelfId);
    this.kept.delete(shelfId);
    let entry = entryFor(this.settings(), shelfId);
    if (entry?.erase !== undefined) {
      if (!(await this.erase(shelfId, entry))) return;
      entry = undefined;
    }
    const info = await this.readInfo();
    if (entry !== undefined) {
      // Already mirrored: make sure the folder is there (false: it already is).
      await this.ports.shell!.invoke("mirror_make", { shelf: entry.folder }).catch((error: unknown) => this.ports.log("[mirror] the folder could not be made:", errorText(error)));
      this.startLoop(shelfId, entry);
      return;
    }
    const name = this.ports.shelves.shelves().find((s) => s.shelfId === shelfId)?.name ?? "";
    const taken = new Set(info.names);
    for (const [id, other] of Object.entries(this.settings())) if (id !== shelfId) taken.add(other.folder);
    // A name the disk refuses (made meanwhile by someone else) is passed over for the next.
    for (const folder of freeNames(name, taken)) {
      const made = { folder };
      this.save({ ...this.settings(), [shelfId]: made });
      let answer: unknown;
      try {
        answer = await this.ports.shell!.invoke("mirror_make", { shelf: folder });
      } catch (error) {
        this.forget(shelfId);
        this.problems.set(shelfId, errorText(error));
        return;
      }
      if (answer === true) {
        this.startLoop(shelfId, made, true);
        return;
      }
    }
    this.forget(shelfId);
    this.problems.set(shelfId, NO_FREE_FOLDER_NAME);
  }

  private forget(shelfId: string): void {
    const next: Record<string, MirrorEntry> = { ...this.settings() };
    delete next[shelfId];
    this.save(next);
  }

  private async turnOff(shelfId: string, forGood: readonly string[]): Promise<void> {
    const entry = entryFor(this.settings(), shelfId);
    if (entry === undefined) return;
    try {
      await this.ports.loops.stop(shelfId);
    } catch (error) {
      this.ports.log("[mirror] the shelf's mirror loop did not stop:", shelfId, errorText(error));
    }
    this.passes.delete(shelfId);
    const marked: MirrorEntry = { ...entry, erase: { deleteForGood: forGood } };
    this.save({ ...this.settings(), [shelfId]: marked });
    this.changed();
    await this.erase(shelfId, marked);
  }

  /// Erases a shelf's folder as confirmed; answers whether the entry is gone.
  private async erase(shelfId: string, entry: MirrorEntry): Promise<boolean> {
    try {
      await this.ports.shell!.invoke("mirror_erase", {
        shelf: entry.folder,
        owned: this.ports.loops.owned(shelfId),
        forGood: entry.erase?.deleteForGood ?? [],
      });
    } catch (error) {
      const text = errorText(error);
      this.ports.log("[mirror] the shelf's folder was not erased:", shelfId, text);
      this.problems.set(shelfId, `The folder could not be removed: ${text}`);
      return false;
    }
    this.problems.delete(shelfId);
    this.forget(shelfId);
    return true;
  }

  /// Begins the mirror's side of handing shelf `from` over to shelf `to`: when `from` is
  /// mirrored, its entry notes `to`, the shelf is marked moving and its loop stopped; this
  /// resolves once the folder is closed. Answers whether the mirror takes part.
  beginHandOver(from: string, to: string): Promise<boolean> {
    if (!this.available || from === "" || to === "" || from === to) return Promise.resolve(false);
    return this.run(async () => {
      const entry = entryFor(this.settings(), from);
      if (entry === undefined || entry.erase !== undefined) return false;
      this.save({ ...this.settings(), [from]: { ...entry, movingTo: to } });
      this.moving.add(from);
      try {
        await this.ports.loops.stop(from);
      } catch (error) {
        this.ports.log("[mirror] the shelf's mirror loop did not stop:", from, errorText(error));
      }
      this.passes.delete(from);
      this.changed();
      return true;
    });
  }

  /// Ends the mirror's side of a hand-over, whatever happened. Handed over: the entry goes under
  /// `to` without `movingTo` and with `from` among its `formerly`, and each former shelf's staged
  /// entries are renamed to `to` (an id leaves `formerly` once none of its entries is left). Not
  /// handed over: `movingTo` is dropped. Either way the moving mark goes and the loop of the shelf
  /// that keeps the folder starts.
  finishHandOver(from: string, to: string, handedOver: boolean): Promise<void> {
    if (!this.available || from === "" || to === "") return Promise.resolve();
    return this.run(async () => {
      await this.endHandOver(from, to, handedOver);
      this.changed();
    });
  }

  private async endHandOver(from: string, to: string, handedOver: boolean): Promise<void> {
    try {
      await this.handOver(from, to, handedOver);
    } catch (error) {
      this.ports.log("[convert] the shelf's Markdown Mirror could not go on", errorText(error));
    } finally {
      this.moving.delete(from);
    }
    const keeper = handedOver ? to : from;
    const entry = entryFor(this.settings(), keeper);
    if (entry !== undefined && entry.erase === undefined) this.startLoop(keeper, entry);
  }

  private async handOver(from: string, to: string, handedOver: boolean): Promise<void> {
    const settings = this.settings();
    const entry = entryFor(settings, from);
    if (!handedOver) {
      if (entry?.movingTo === undefined) return;
      const { movingTo: _dropped, ...kept } = entry;
      this.save({ ...settings, [from]: kept });
      return;
    }
    let moved = entryFor(settings, to);
    if (entry !== undefined) {
      const { movingTo: _dropped, ...rest } = entry;
      moved = { ...rest, formerly: [...new Set([...(rest.formerly ?? []), from])] };
      const next: Record<string, MirrorEntry> = { ...settings, [to]: moved };
      delete next[from];
      this.save(next);
    }
    if (moved?.formerly === undefined) return;
    const left: string[] = [];
    for (const former of moved.formerly) if ((await this.rehome(former, to)) > 0) left.push(former);
    const now = entryFor(this.settings(), to);
    if (now === undefined) return;
    const { formerly: _all, ...rest } = now;
    this.save({ ...this.settings(), [to]: left.length > 0 ? { ...rest, formerly: left } : rest });
    if (left.length > 0) throw new Error(`staged entries of ${left.join(", ")} were not renamed`);
  }

  /// Renames a former shelf's staged entries to `to`; answers how many are left (a failure counts 1).
  private async rehome(from: string, to: string): Promise<number> {
    let left = 1;
    for (let tried = 1; tried <= REHOME_TRIES; tried++) {
      try {
        const answer = await this.ports.shell!.invoke("mirror_rehome", { from, to });
        left = typeof answer === "number" ? answer : 1;
      } catch (error) {
        this.ports.log("[mirror] staged entries could not be renamed:", from, errorText(error));
        left = 1;
      }
      if (left === 0) return 0;
      if (tried < REHOME_TRIES) await (this.ports.wait ?? ((ms) => new Promise<void>((done) => setTimeout(done, ms))))(REHOME_GAP_MS * tried);
    }
    return left;
  }

  /// An entry found still moving at start: the hand-over is finished when the old shelf has left
  /// the device, else the old shelf goes on mirroring.
  private resumeHandOver(from: string, to: string): Promise<void> {
    return this.endHandOver(from, to, this.ports.onDevice?.(from) === false);
  }

  /// What turning a mirrored shelf off would do to its folder; null when it is not mirrored.
  async erasePlan(shelfId: unknown): Promise<ErasePlan | null> {
    if (typeof shelfId !== "string" || !this.available) return null;
    const entry = entryFor(this.settings(), shelfId);
    if (entry === undefined || entry.erase !== undefined) return null;
    try {
      return parsePlan(await this.ports.shell!.invoke("mirror_erase_plan", { shelf: entry.folder, owned: this.ports.loops.owned(shelfId) }));
    } catch (error) {
      this.ports.log("[mirror] the erase plan could not be read:", errorText(error));
      return EMPTY_PLAN;
    }
  }

  /// Opens a mirrored shelf's folder in the file manager; answers whether it asked.
  async reveal(shelfId: unknown): Promise<boolean> {
    if (typeof shelfId !== "string" || !this.available) return false;
    const entry = entryFor(this.settings(), shelfId);
    if (entry === undefined) return false;
    try {
      await this.ports.shell!.invoke("mirror_reveal", { folder: entry.folder });
      return true;
    } catch (error) {
      this.ports.log("[mirror] the folder could not be shown:", errorText(error));
      return false;
    }
  }

  /// The main page's answers to the tray panel: a switch turns a shelf on or off; a plan asked
  /// for goes back as its JSON text, or "null" for a shelf that is not mirrored.
  async answerTray(event: string, payload: unknown): Promise<void> {
    const p = typeof payload === "object" && payload !== null ? (payload as Record<string, unknown>) : {};
    if (event === "tray-toggle") {
      const forGood = Array.isArray(p.deleteForGood) && p.deleteForGood.length > 0 ? p.deleteForGood : undefined;
      await this.setLocalCopy({ shelfId: p.shelfId, on: p.on, deleteForGood: forGood });
    } else if (event === "tray-erase-plan" && typeof p.shelfId === "string") {
      const plan = await this.erasePlan(p.shelfId);
      await this.ports.shell?.invoke("tray_erase_plan_ready", { shelfId: p.shelfId, plan: plan === null ? "null" : JSON.stringify(plan) }).catch((error: unknown) => this.ports.log("[mirror] the plan did not reach the tray panel:", errorText(error)));
    }
  }
}

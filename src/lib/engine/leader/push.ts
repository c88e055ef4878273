// The service leader's sending side: when the queue leaves (`sendWait`), the push loop over the
// engine's `build` and `send`, backoff, the hold past the account's storage limit, the upload
// wait and the status. The reading side (socket, pulls, texts) is leader.ts, over this.
//
//   kick / timer ──► pushLoop: stopped or offline? stop
//        │            request out waiting for uploads, or held past the storage limit? wait; stop
//        │            nothing unsent? clear; stop      not yet time (sendWait)? wait; stop
//        │            build (only what may go ahead while held) ──► send
//        │              done, rebuilt ──► loop            wait ──► until the upload budget
//        │              full ──► deletes ahead at once, the rest held 15 min (sooner when room comes)
//        │              hold ──► 60 s                     retry, a throw ──► backoff (spread)
//        └──────────── a kick while the loop runs: once more after it
//
// Single-threaded: the page's event loop (or the helper host's).

import type { Entry } from "../../../../shared/src/engine/model";
import type { Out } from "../../../../shared/src/engine/disk/contract";
import { MAY_GO_AHEAD, mayGoAheadWhenFull, type SendResult } from "../../../../shared/src/engine/device/requests";
import type { DeviceEngine } from "../../../../shared/src/engine/device";
import { spreadWait } from "../../spreadWait";
import { persistStorage, storageRoomMayHaveCome, subscribeStorageRoom } from "../../storageRoom";
import { LeaderFrame, type LeaderOptions } from "./frame";
import { guardedPresence, type Presence } from "./presence";
import { sendWait } from "./sendWait";
import { numberOrNull, type LeaderPorts, type LeaderStatus } from "./status";
import { textKey } from "../../../../shared/src/engine/model";

/** The whole queue is tried again this long after the account's storage was found full. */
export const STORAGE_RETRY_MS = 900_000;
/** A held send is tried again after this. */
export const HOLD_RETRY_MS = 60_000;
export const BACKOFF_FIRST_MS = 500;
export const BACKOFF_MAX_MS = 30_000;
/** Requests one run of the push loop sends before it yields to the event loop. */
export const PUSH_RUN_MAX = 1_000;

/** The first backoff doubling up to the cap: the wait after `fails` failures in a row. */
export function backoffMs(fails: number): number {
  return Math.min(BACKOFF_MAX_MS, BACKOFF_FIRST_MS * 2 ** Math.max(0, fails - 1));
}

interface FullHold {
  used: number | null;
  limit: number | null;
  /** When the hold began; minus infinity to try the whole queue now. */
  at: number;
  /** The request the hold answered. */
  n: number;
}

export abstract class LeaderPush extends LeaderFrame {
  protected readonly presence: Presence;
  protected readonly random: () => number;
  protected syncedAt: number | null = null;
  protected full: FullHold | undefined;
  protected uploadsWait: { code: string; until: number; n: number } | undefined;
  private unlistenApplied: (() => void) | undefined;
  private unlistenRoom: (() => void) | undefined;

  constructor(engine: DeviceEngine, ports: LeaderPorts, presence: Presence, options: LeaderOptions) {
    super(engine, ports, options);
    this.presence = guardedPresence(presence);
    this.random = options.random ?? Math.random;
  }

  /** Whether another device watches the shelf (the reading side knows). */
  abstract watched(): boolean;
  /** A pull as soon as may be (the reading side). */
  protected abstract pullSoon(): void;
  /** A read of the log runs now. */
  protected abstract catchingUp(): boolean;

  status(): LeaderStatus {
    const e = this.engine;
    const out = e.out;
    const wait = this.uploadsWait;
    return {
      owed: e.owed().length,
      refused: e.refusedMap.size,
      offline: !this.presence.online(),
      retrying: this.fails > 0,
      held: this.held,
      storageFull: this.full === undefined ? null : { used: this.full.used, limit: this.full.limit },
      uploadsWaiting: wait !== undefined && out !== undefined && out.n === wait.n ? { until: wait.until } : null,
      syncedAt: this.syncedAt,
      catchingUp: this.catchingUp(),
      fault: e.answerFault() ?? null,
    };
  }

  protected override owedKicked(): void {
    if (this.owes()) void persistStorage();
  }

  /** Notes an exchange with the service: synced when it left nothing owed. */
  protected noteExchange(): void {
    if (!this.owes()) this.syncedAt = this.clock.now();
  }

  /** Listens to the entries the engine applies and to the room signal. */
  protected listenForRoom(): void {
    this.unlistenApplied = this.engine.watchApplied((entries) => this.heard(entries));
    this.unlistenRoom = subscribeStorageRoom(() => this.roomMayHaveCome());
  }

  protected stopListeningForRoom(): void {
    this.unlistenApplied?.();
    this.unlistenRoom?.();
    this.unlistenApplied = undefined;
    this.unlistenRoom = undefined;
  }

  private othersOf(entries: readonly Entry[]): Entry[] {
    const own = this.engine.device;
    return entries.filter((e) => e.refused === undefined && e.device !== own && e.device !== "" && !e.mutation.id.startsWith(own + "."));
  }

  private heard(entries: readonly Entry[]): void {
    if (this.stopped) return;
    const others = this.othersOf(entries);
    if (others.length === 0) return;
    this.wordsArrived(others);
    if (others.some((e) => MAY_GO_AHEAD.has(e.mutation.name))) {
      this.roomMayHaveCome();
      storageRoomMayHaveCome();
    }
  }

  /** Another device's delete landed: the account may have room again. */
  private roomMayHaveCome(): void {
    if (this.stopped || this.full === undefined) return;
    this.full.at = -Infinity;
    this.urgent = true;
    this.pushNow();
  }

  /**
   * Another device's words reached a text this device has an unsent change on: sent now, so both
   * sides' words come into the open editor within a round trip.
   */
  private wordsArrived(others: readonly Entry[]): void {
    const mine = new Set<string>();
    for (const p of this.engine.pending()) if (p.state === "unsent" && p.text !== undefined) mine.add(textKey(p.text.kind, p.text.id, p.text.field));
    if (mine.size === 0) return;
    for (const e of others) {
      for (const t of e.touched) {
        for (const field of Object.keys(t.text ?? {})) {
          if (!mine.has(textKey(t.kind, t.id, field))) continue;
          this.urgent = true;
          this.pushNow();
          return;
        }
      }
    }
  }

  private fullNow(now: number): boolean {
    return this.full !== undefined && now < this.full.at + STORAGE_RETRY_MS;
  }

  private fullRetry(): void {
    if (this.full === undefined) return;
    this.pushAfter(this.full.at + STORAGE_RETRY_MS - this.clock.now());
  }

  protected backoff(): void {
    this.fails++;
    this.retryAfter(spreadWait(backoffMs(this.fails), this.random));
  }

  protected async pushRounds(): Promise<void> {
    const e = this.engine;
    for (let sent = 0; ; ) {
      if (this.stopped || !this.presence.online() || this.waitingToRetry()) return;
      const now = this.clock.now();
      const out = e.out;
      const uw = this.uploadsWait;
      if (out !== undefined && uw !== undefined && uw.n === out.n && now < uw.until) {
        this.pushAfter(uw.until - now);
        return;
      }
      if (out !== undefined && this.full !== undefined && this.full.n === out.n && this.fullNow(now)) {
        this.fullRetry();
        return;
      }
      const ahead = out === undefined && this.fullNow(now);
      if (out === undefined) {
        const oldest = e.oldestUnsent();
        if (oldest === undefined) {
          this.urgent = false;
          this.full = undefined;
          this.uploadsWait = undefined;
          this.timers.clear("push");
          return;
        }
        const wait = sendWait(now, oldest, e.newestUnsent(), this.editedAt, this.urgent, this.watched());
        if (wait > 0) {
          this.pushAfter(wait);
          return;
        }
      }
      if (sent >= PUSH_RUN_MAX) {
        // Let the page breathe: the next run starts from a timer, after whatever waits.
        this.pushAfter(0);
        return;
      }
      const built = await this.guarded(() => e.build(ahead ? { only: mayGoAheadWhenFull } : undefined));
      if (built === undefined) {
        if (ahead) this.fullRetry();
        return;
      }
      const result = await this.guarded(() => e.send(built));
      sent++;
      if (!this.afterSend(built, result, ahead)) return;
    }
  }

  /** Takes one send's result; answers whether the loop goes on. */
  private afterSend(built: Out, result: SendResult, ahead: boolean): boolean {
    const e = this.engine;
    this.held = result === "hold";
    if (result !== "retry") this.retryAt = 0;
    if (result !== "wait") this.uploadsWait = undefined;
    switch (result) {
      case "wait": {
        const w = e.uploadWait;
        const until = w?.until ?? this.clock.now() + 1000;
        this.uploadsWait = { code: w?.code ?? "", until, n: built.n };
        this.fails = 0;
        this.tell();
        this.pushAfter(until - this.clock.now());
        return false;
      }
      case "full": {
        const f = e.full;
        this.full = { used: numberOrNull(f?.used), limit: numberOrNull(f?.limit), at: this.clock.now(), n: built.n };
        this.fails = 0;
        this.tell();
        if (!e.isOut(built) && !ahead) {
          // Taken apart: the deletes may go ahead of the rest at once.
          this.urgent = true;
          return true;
        }
        this.fullRetry();
        return false;
      }
      case "done":
      case "rebuilt": {
        this.fails = 0;
        if (result === "done" && this.full !== undefined) {
          if (ahead) {
            this.full.at = -Infinity;
            this.urgent = true;
          } else this.full = undefined;
        }
        this.noteExchange();
        this.tell();
        if (result === "done" && this.inboxHoldsEntries()) this.pullSoon();
        return true;
      }
      case "hold":
        // Not a failure backed off: the session or the shelf is not accepted for now.
        this.fails = 0;
        this.retryAfter(HOLD_RETRY_MS);
        return false;
      default:
        this.backoff();
        return false;
    }
  }

  /** Entries wait in the inbox past a gap: the log brings what is missing. */
  protected inboxHoldsEntries(): boolean {
    const inbox = this.engine.disk.mem.inbox;
    return inbox !== undefined && inbox.size > 0;
  }
}

// The leader of a shelf kept on this device only. Its transport answers on the device (the
// door's commit run here), so there is no socket, presence, storage hold or upload wait: it
// pulls the log whenever a pull is owed (at start, and after a send whose answer left entries in
// the inbox), then sends as the service leader does, with nobody else ever watching.
//
//   kick / timer ──► loop: pull owed? pull ──► nothing unsent? stop  not yet time? wait; stop
//                          build ──► send: done, rebuilt ──► loop   hold ──► 60 s
//                          anything else, a throw ──► backoff 0.5, 1, 2 … 30 s (not spread)
//
// Single-threaded: the page's event loop.

import type { DeviceEngine } from "../../../../shared/src/engine/device";
import { LeaderFrame, type LeaderOptions } from "./frame";
import { backoffMs, HOLD_RETRY_MS, PUSH_RUN_MAX } from "./push";
import { sendWait } from "./sendWait";
import { WireLetGo, type LeaderPorts, type LeaderStatus } from "./status";

export class LocalLeader extends LeaderFrame {
  private pullOwed = true;

  constructor(engine: DeviceEngine, ports: LeaderPorts = {}, options: LeaderOptions = {}) {
    super(engine, ports, options);
  }

  /** Takes over the engine's hooks and kicks. Once. */
  start(): void {
    if (this.started || this.stopped) return;
    this.started = true;
    this.takeEngineHooks();
    this.kick(true);
  }

  /** Stops for good; resolves once all tracked work has finished. */
  async stop(): Promise<void> {
    await this.stopFrame();
  }

  status(): LeaderStatus {
    return { owed: this.engine.owed().length, refused: this.engine.refusedMap.size, offline: false, retrying: this.fails > 0, held: this.held };
  }

  /** Nobody else watches a shelf kept on this device. */
  watched(): boolean {
    return false;
  }

  /** The log read now (sync now): rejects as it failed, and with `WireLetGo` once stopped. */
  read(): Promise<void> {
    if (this.stopped) return Promise.reject(new WireLetGo());
    return this.track(
      (async () => {
        await this.guarded(() => this.engine.pull());
        this.tell();
      })(),
    );
  }

  protected backoff(): void {
    this.fails++;
    this.retryAfter(backoffMs(this.fails));
  }

  protected async pushRounds(): Promise<void> {
    const e = this.engine;
    for (let sent = 0; ; ) {
      if (this.stopped || this.waitingToRetry()) return;
      if (this.pullOwed) {
        await this.guarded(() => e.pull());
        this.pullOwed = false;
      }
      if (e.out === undefined) {
        const oldest = e.oldestUnsent();
        if (oldest === undefined) {
          this.urgent = false;
          this.timers.clear("push");
          return;
        }
        const wait = sendWait(this.clock.now(), oldest, e.newestUnsent(), this.editedAt, this.urgent, false);
        if (wait > 0) {
          this.pushAfter(wait);
          return;
        }
      }
      if (sent >= PUSH_RUN_MAX) {
        this.pushAfter(0);
        return;
      }
      const built = await this.guarded(() => e.build());
      if (built === undefined) return;
      const result = await this.guarded(() => e.send(built));
      sent++;
      this.held = result === "hold";
      if (result === "done" || result === "rebuilt") {
        this.retryAt = 0;
        this.fails = 0;
        const inbox = e.disk.mem.inbox;
        if (result === "done" && inbox !== undefined && inbox.size > 0) this.pullOwed = true;
        this.tell();
        continue;
      }
      if (result === "hold") {
        this.fails = 0;
        this.retryAfter(HOLD_RETRY_MS);
      } else this.backoff();
      return;
    }
  }
}

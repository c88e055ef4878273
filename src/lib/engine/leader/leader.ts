// The `Leader` of a service shelf: the push (push.ts) and its reading side here. It keeps one
// socket to the service while the page is shown and online, opened with a one-use ticket, kept
// alive by heartbeats; it pulls the log when the socket says there is more, after it opens,
// after a gap and when asked to sync now; entries in socket frames go straight into the engine.
//
//   socket: none ──ensureSocket──► connecting ──open──► open (heartbeats) ──close/dead──► none
//             ▲                        │ ticket or open failed: pull, reconnect later     │
//             └──── reconnect after 1, 2, 4 … 30 s (1 s again once one opens) ◄───────────┘
//   hidden: send now, close after 30 s; shown again: keep it, catch up.
//
// Single-threaded: the page's event loop (or the helper host's). Pulls, texts and frames each
// run one at a time; every engine call goes through `guarded`, and all of it is tracked so that
// `stop()` resolves only once it is done.

import type { DeviceEngine } from "../../../../shared/src/engine/device";
import type { LeaderOptions } from "./frame";
import { alwaysPresent, type Presence } from "./presence";
import { LeaderPush } from "./push";
import { globalSocket, readFrame, SOCKET_OPEN, type LeaderSocket, type SocketFactory, type SocketFrame } from "./socket";
import { WireLetGo, type AppFrame, type LeaderPorts } from "./status";

export const HIDDEN_CLOSE_MS = 30_000;
export const HEARTBEAT_MS = 240_000;
export const HEARTBEAT_WAIT_MS = 15_000;
export const AFTER_OPEN_PULL_MS = 2_000;
export const RECONNECT_FIRST_MS = 1_000;
export const RECONNECT_MAX_MS = 30_000;
export const PULL_RETRY_MS = 2_000;
export const TEXTS_RETRY_MS = 5_000;
export const GAP_PULL_MS = 1_000;

export interface ServiceLeaderOptions extends LeaderOptions {
  /** Makes the shelf's socket; the global `WebSocket` by default. */
  socket?: SocketFactory;
}

export class Leader extends LeaderPush {
  /** An app frame from the socket, in the order sent. What it throws is swallowed. */
  onAppFrame: ((frame: AppFrame) => void) | undefined;
  /** The socket opened (the first time or again): app frames sent while there was none were lost. */
  onSocketOpen: (() => void) | undefined;

  private readonly makeSocket: SocketFactory;
  private socket: LeaderSocket | undefined;
  /** The last ticket asked ("" before the first). */
  private ticketText = "";
  private connecting = false;
  private reconnectDelay = RECONNECT_FIRST_MS;
  private socketWatchers: { w: number; at: number } | undefined;
  private pullRunning = false;
  private pullAgain = false;
  private textsRunning = false;
  private textsAgain = false;
  private frames: Promise<void> = Promise.resolve();
  private asking: Promise<void> | undefined;
  private unlistenPresence: (() => void) | undefined;

  constructor(engine: DeviceEngine, ports: LeaderPorts, presence: Presence = alwaysPresent, options: ServiceLeaderOptions = {}) {
    super(engine, ports, presence, options);
    this.makeSocket = options.socket ?? globalSocket;
  }

  /** Takes over the engine's hooks, listens, catches up and sends what waits. Once. */
  start(): void {
    if (this.started || this.stopped) return;
    this.started = true;
    this.takeEngineHooks();
    this.listenForRoom();
    this.unlistenPresence = this.presence.listen({
      visibility: () => this.visibilityChanged(),
      online: () => this.cameOnline(),
      offline: () => this.tell(),
    });
    this.catchUp();
    this.kick(true);
    this.tell();
  }

  /**
   * Stops for good (what the shelf owes stays on disk for the next leader): no listener, timer
   * or socket is left, the engine's hooks are given back, and it resolves once all tracked work
   * has finished.
   */
  async stop(): Promise<void> {
    if (this.stopped) return this.settleWork();
    this.stopped = true;
    this.unlistenPresence?.();
    this.unlistenPresence = undefined;
    this.stopListeningForRoom();
    this.dropSocket(true);
    this.engine.watchers = 0;
    await this.stopFrame();
  }

  /** Resolves once no work of this leader runs, a socket being opened included. */
  override async idle(): Promise<void> {
    await super.idle();
    while (this.asking !== undefined) {
      await this.asking;
      await super.idle();
    }
  }

  /** Whether another device watches: the socket's count while it has told one, else the engine's. */
  watched(): boolean {
    return this.socketWatchers !== undefined ? this.socketWatchers.w > 0 : this.engine.watchers > 0;
  }

  /** The ticket of the socket last opened ("" before the first). */
  get ticket(): string {
    return this.ticketText;
  }

  /** The state of the socket, for tests and diagnostics. */
  get socketState(): "none" | "connecting" | "open" {
    if (this.socket === undefined) return this.connecting ? "connecting" : "none";
    return this.socket.readyState === SOCKET_OPEN ? "open" : "connecting";
  }

  protected catchingUp(): boolean {
    return this.pullRunning;
  }

  /** With a socket, or while hidden, pull soon; else open the socket (its opening pulls). */
  catchUp(): void {
    if (this.stopped) return;
    if (this.socket !== undefined || !this.presence.shown()) this.pullSoon();
    else this.ensureSocket();
  }

  /**
   * The log read now over HTTP (sync now), as the leader's own work: after it the exchange is
   * noted, the status told and the texts fetched behind it. Rejects as the read failed, and with
   * `WireLetGo` once stopped.
   */
  read(): Promise<void> {
    if (this.stopped) return Promise.reject(new WireLetGo());
    return this.track(
      (async () => {
        await this.guarded(() => this.engine.pull());
        this.noteExchange();
        this.tell();
        this.textsSoon();
      })(),
    );
  }

  // ---- presence ------------------------------------------------------------------------------

  private visibilityChanged(): void {
    if (this.stopped) return;
    if (this.presence.shown()) {
      this.timers.clear("close");
      this.catchUp();
      return;
    }
    this.kick(true);
    this.timers.set("close", HIDDEN_CLOSE_MS, () => {
      if (!this.presence.shown()) this.dropSocket(true);
    });
  }

  private cameOnline(): void {
    if (this.stopped) return;
    this.fails = 0;
    this.retryAt = 0;
    this.reconnectDelay = RECONNECT_FIRST_MS;
    this.kick(true);
    this.catchUp();
    this.tell();
  }

  // ---- the socket ----------------------------------------------------------------------------

  private canConnect(): boolean {
    return !this.stopped && this.presence.shown() && this.presence.online();
  }

  private ensureSocket(): void {
    if (!this.canConnect() || this.socket !== undefined || this.connecting) return;
    this.timers.clear("reconnect");
    this.connecting = true;
    // Not tracked work: `stop()` must not wait on a ticket ask (up to 15 s against a half-open
    // connection) before the wire can go to another tab. What follows the ask checks `stopped`.
    const asking = this.openSocket().finally(() => {
      if (this.asking === asking) this.asking = undefined;
    });
    this.asking = asking;
  }

  private async openSocket(): Promise<void> {
    let ws: LeaderSocket;
    try {
      this.holding();
      const { ticket, socketUrl } = this.ports;
      if (ticket === undefined || socketUrl === undefined) throw new Error("leader: this shelf's transport gives no socket");
      const t = await ticket(this.engine.device);
      if (!this.canConnect()) {
        this.connecting = false;
        return;
      }
      this.ticketText = t;
      ws = this.makeSocket(socketUrl(t));
    } catch (e) {
      this.connecting = false;
      if (e instanceof WireLetGo || this.stopped) return;
      this.pullSoon();
      this.reconnectLater();
      return;
    }
    this.socket = ws;
    ws.onopen = () => {
      if (this.socket !== ws) return;
      this.connecting = false;
      this.reconnectDelay = RECONNECT_FIRST_MS;
      this.pullSoon();
      this.timers.set("afterOpen", AFTER_OPEN_PULL_MS, () => {
        if (this.socket === ws) this.pullSoon();
      });
      this.heartbeat(false);
      this.timers.set("hb", HEARTBEAT_MS, () => this.beat(ws));
      try {
        this.onSocketOpen?.();
      } catch {
        // The owner's failure is its own.
      }
    };
    ws.onmessage = (event) => {
      if (this.socket === ws) this.received(event.data);
    };
    ws.onerror = () => undefined;
    ws.onclose = () => {
      if (this.socket !== ws) return;
      this.dropSocket(false);
      if (this.stopped) return;
      // Whatever the socket would have said is read from the log, then the socket is asked again.
      this.pullSoon();
      this.reconnectLater();
    };
  }

  /** Forgets the socket (closing it when `close`), its heartbeats and its watcher count. */
  private dropSocket(close: boolean): void {
    const ws = this.socket;
    this.socket = undefined;
    this.connecting = false;
    this.timers.clear("hb");
    this.timers.clear("hbWait");
    this.timers.clear("afterOpen");
    this.socketWatchers = undefined;
    this.engine.watchers = 0;
    if (ws === undefined || !close) return;
    ws.onopen = null;
    ws.onmessage = null;
    ws.onclose = null;
    try {
      ws.close(1000, "");
    } catch {
      // Already closing: nothing more to do.
    }
  }

  private reconnectLater(): void {
    if (this.stopped || this.timers.has("reconnect") || !this.canConnect()) return;
    const wait = this.reconnectDelay;
    this.reconnectDelay = Math.min(RECONNECT_MAX_MS, wait * 2);
    this.timers.set("reconnect", wait, () => this.ensureSocket());
  }

  /** Every `HEARTBEAT_MS` a heartbeat whose answer is awaited. */
  private beat(ws: LeaderSocket): void {
    if (this.socket !== ws) return;
    this.heartbeat(true);
    this.timers.set("hb", HEARTBEAT_MS, () => this.beat(ws));
  }

  private heartbeat(await_: boolean): void {
    const ws = this.socket;
    if (ws === undefined || ws.readyState !== SOCKET_OPEN) return;
    try {
      ws.send(JSON.stringify({ t: "hb", seq: this.engine.meta.cursor, tk: this.ticketText }));
    } catch {
      return;
    }
    if (!await_) return;
    this.timers.set("hbWait", HEARTBEAT_WAIT_MS, () => {
      if (this.socket !== ws) return;
      // No answer: the socket is taken for dead (a half-open connection after the device slept).
      this.dropSocket(true);
      this.reconnectLater();
    });
  }

  // ---- frames --------------------------------------------------------------------------------

  private received(data: unknown): void {
    const frame = readFrame(data);
    if (frame === undefined) return;
    switch (frame.t) {
      case "e":
        this.setWatchers(frame.w, frame.at);
        this.takeFrame(frame);
        return;
      case "p":
        this.setWatchers(frame.w, frame.at);
        this.pullSoon();
        return;
      case "w":
        this.setWatchers(frame.w, frame.at);
        return;
      case "hb":
        this.timers.clear("hbWait");
        this.setWatchers(frame.w, frame.at);
        if (frame.seq > this.engine.meta.cursor) this.pullSoon();
        else {
          this.noteExchange();
          this.tell();
        }
        return;
      case "x":
        try {
          this.onAppFrame?.({ to: frame.to, body: frame.body });
        } catch {
          // The owner's failure is its own.
        }
        return;
    }
  }

  /** Frames are taken one at a time, in the order they came. */
  private takeFrame(frame: Extract<SocketFrame, { t: "e" }>): void {
    const next = this.frames.then(async () => {
      if (this.stopped) return;
      try {
        await this.guarded(() => this.engine.receiveFrame(frame.e));
      } catch (e) {
        // Not taken (no room, the shelf closed, an entry not made whole): the log brings it again.
        if (!(e instanceof WireLetGo)) this.pullSoon();
        return;
      }
      if (this.inboxHoldsEntries()) {
        if (!this.timers.has("gap")) this.timers.set("gap", GAP_PULL_MS, () => this.pullSoon());
        return;
      }
      this.noteExchange();
      this.tell();
    });
    this.frames = this.track(next);
  }

  /** A watcher count read at `at`: one read before the count kept is passed over. */
  private setWatchers(w: number | undefined, at: number | undefined): void {
    if (typeof w !== "number") return;
    const readAt = typeof at === "number" ? at : this.clock.now();
    if (this.socketWatchers !== undefined && readAt < this.socketWatchers.at) return;
    const was = this.watched();
    this.socketWatchers = { w, at: readAt };
    this.engine.watchers = w;
    if (!was && this.watched()) this.kick(false);
  }

  // ---- pulls and texts -----------------------------------------------------------------------

  /** One pull at a time; a call while one runs asks for one more round. */
  protected pullSoon(): void {
    if (this.stopped) return;
    if (this.pullRunning) {
      this.pullAgain = true;
      return;
    }
    this.pullRunning = true;
    this.timers.clear("gap");
    void this.track(this.pullRounds());
  }

  private async pullRounds(): Promise<void> {
    this.tell();
    let caughtUp = false;
    try {
      do {
        this.pullAgain = false;
        if (this.stopped || !this.presence.online()) break;
        try {
          await this.guarded(() => this.engine.pull());
        } catch (e) {
          if (!(e instanceof WireLetGo) && !this.stopped && !this.timers.has("pullRetry")) this.timers.set("pullRetry", PULL_RETRY_MS, () => this.pullSoon());
          caughtUp = false;
          break;
        }
        caughtUp = true;
        this.noteExchange();
      } while (this.pullAgain);
    } finally {
      this.pullRunning = false;
      this.tell();
    }
    if (caughtUp) this.textsSoon();
  }

  /** One texts run at a time; a call while one runs asks for one more. */
  private textsSoon(): void {
    if (this.stopped) return;
    if (this.textsRunning) {
      this.textsAgain = true;
      return;
    }
    this.textsRunning = true;
    void this.track(this.textsRounds());
  }

  private async textsRounds(): Promise<void> {
    try {
      do {
        this.textsAgain = false;
        if (this.stopped) return;
        try {
          await this.guarded(() => this.engine.fetchTexts(() => this.stopped));
        } catch (e) {
          if (!(e instanceof WireLetGo) && !this.stopped && !this.timers.has("textsRetry")) this.timers.set("textsRetry", TEXTS_RETRY_MS, () => this.textsSoon());
          return;
        }
      } while (this.textsAgain);
    } finally {
      this.textsRunning = false;
    }
  }
}

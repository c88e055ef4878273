// The tab broadcast: small messages between the windows of one person on the BroadcastChannel
// "tg-vault". Every message carries the signed-in person's id, the sending tab's id and a count
// that rises in that tab, beside its own `type`. A listener hears neither its own tab's
// messages, nor another person's, nor anything without a text `type`.
//
// Single-threaded: the page's event loop. Where there is no BroadcastChannel (the helper host)
// messages go nowhere and nothing is heard; nothing throws.

import { getAuthUserId } from "./authScope";

export const VAULT_CHANNEL = "tg-vault";

export interface TabMessage {
  type: string;
  [field: string]: unknown;
}

/** A heard message with what every message carries. */
export type HeardTabMessage = TabMessage & { userId: string | null; origin: string; seq: number };

export interface ChannelLike {
  postMessage(message: unknown): void;
  onmessage: ((event: { data: unknown }) => void) | null;
  close(): void;
}

/** A tab's id: the time in ms, "-", and 8 random base-36 characters. */
export function newTabId(now: number = Date.now(), random: () => number = Math.random): string {
  let tail = "";
  for (let i = 0; i < 8; i++) tail += Math.floor(random() * 36).toString(36);
  return String(now) + "-" + tail;
}

/** The platform's BroadcastChannel of a name; none where there is none or it cannot be made. */
export function platformChannel(name: string): ChannelLike | undefined {
  const Ctor = (globalThis as { BroadcastChannel?: new (name: string) => ChannelLike }).BroadcastChannel;
  if (typeof Ctor !== "function") return undefined;
  try {
    const channel = new Ctor(name);
    // Node keeps its process alive for an open channel; a page has no such thing to ask.
    (channel as { unref?: () => void }).unref?.();
    return channel;
  } catch {
    return undefined;
  }
}

/** One tab's end of the broadcast. */
export class TabBroadcast {
  readonly tabId: string;
  private channel: ChannelLike | undefined;
  private opened = false;
  private seq = 0;
  private readonly listeners = new Set<(message: HeardTabMessage) => void>();

  constructor(
    private readonly open: (name: string) => ChannelLike | undefined = platformChannel,
    private readonly person: () => string | null = getAuthUserId,
    tabId: string = newTabId(),
  ) {
    this.tabId = tabId;
  }

  private ensure(): ChannelLike | undefined {
    if (this.opened) return this.channel;
    this.opened = true;
    try {
      this.channel = this.open(VAULT_CHANNEL);
    } catch {
      this.channel = undefined;
    }
    if (this.channel !== undefined) this.channel.onmessage = (event) => this.heard(event.data);
    return this.channel;
  }

  /** Sends a message to the person's other tabs. */
  publish(message: TabMessage): void {
    const channel = this.ensure();
    if (channel === undefined) return;
    this.seq++;
    try {
      channel.postMessage({ ...message, userId: this.person(), origin: this.tabId, seq: this.seq });
    } catch {
      // A closed or refused channel: the other tabs hear nothing, as with no channel at all.
    }
  }

  /** Hears the person's other tabs; answers how to stop. */
  subscribe(listener: (message: HeardTabMessage) => void): () => void {
    this.ensure();
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  private heard(data: unknown): void {
    if (typeof data !== "object" || data === null || Array.isArray(data)) return;
    const m = data as Record<string, unknown>;
    if (typeof m.type !== "string" || m.origin === this.tabId || typeof m.origin !== "string") return;
    if (m.userId !== this.person()) return;
    for (const listener of [...this.listeners]) {
      try {
        listener(m as HeardTabMessage);
      } catch {
        // A listener's failure is its own.
      }
    }
  }

  close(): void {
    this.listeners.clear();
    try {
      this.channel?.close();
    } catch {
      // Closing twice changes nothing.
    }
    this.channel = undefined;
  }
}

/** This tab's broadcast. */
export const vaultBroadcast = new TabBroadcast();

export function publishTabMessage(message: TabMessage): void {
  vaultBroadcast.publish(message);
}

export function subscribeTabMessages(listener: (message: HeardTabMessage) => void): () => void {
  return vaultBroadcast.subscribe(listener);
}

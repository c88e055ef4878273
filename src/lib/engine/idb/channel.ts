// The tab broadcast the engine's page pieces talk over: a BroadcastChannel by name, or none where
// the platform has none (then each tab learns of the others only when it reads the database).

/** What the engine uses of a BroadcastChannel. */
export interface ChannelLike {
  postMessage(message: unknown): void;
  close(): void;
  onmessage: ((event: MessageEvent) => void) | null;
}

/** Makes the channel of a name; undefined where there is none. */
export type ChannelFactory = (name: string) => ChannelLike | undefined;

/** The platform's BroadcastChannel, or none. */
export const platformChannel: ChannelFactory = (name) => {
  const Ctor = (globalThis as { BroadcastChannel?: new (name: string) => ChannelLike }).BroadcastChannel;
  if (Ctor === undefined) return undefined;
  const channel = new Ctor(name);
  // Node keeps its event loop alive for an open channel; a page does not care.
  (channel as { unref?: () => void }).unref?.();
  return channel;
};

/** Posts on a channel, ignoring a channel closed meanwhile (a tab ending). */
export function post(channel: ChannelLike | undefined, message: unknown): void {
  try {
    channel?.postMessage(message);
  } catch {
    // A closed channel has no one to tell.
  }
}

// Whether the page is shown and online, and hearing when that changes. The leader keeps its
// socket only while the page is shown and online, and sends what waits when it is hidden. Every
// call into a presence is guarded: a presence that throws counts as shown and online, and one
// whose `listen` throws is listened to not at all.

export interface PresenceHandlers {
  visibility?: () => void;
  online?: () => void;
  offline?: () => void;
}

export interface Presence {
  shown(): boolean;
  online(): boolean;
  /** Calls the handlers as the presence changes; answers how to stop. */
  listen(handlers: PresenceHandlers): () => void;
}

/** Always shown and online, never calling back: the helper host's presence, and tests'. */
export const alwaysPresent: Presence = {
  shown: () => true,
  online: () => true,
  listen: () => () => undefined,
};

interface DocumentLike {
  visibilityState?: string;
  addEventListener?(type: string, fn: () => void): void;
  removeEventListener?(type: string, fn: () => void): void;
}

/**
 * The page's presence: the document's visibility and the browser's online flag, with their
 * events. Where there is no document (the helper host) it is always shown; where there is no
 * online flag, always online. The window's web view reports online even with no route out, so
 * "offline" only ever comes from the platform saying so.
 */
export function pagePresence(scope: typeof globalThis = globalThis): Presence {
  const g = scope as unknown as { document?: DocumentLike; navigator?: { onLine?: unknown }; addEventListener?(type: string, fn: () => void): void; removeEventListener?(type: string, fn: () => void): void };
  return {
    shown: () => g.document?.visibilityState !== "hidden",
    online: () => g.navigator?.onLine !== false,
    listen: (handlers) => {
      const stops: (() => void)[] = [];
      const on = (target: { addEventListener?(type: string, fn: () => void): void; removeEventListener?(type: string, fn: () => void): void } | undefined, type: string, fn: (() => void) | undefined): void => {
        if (target === undefined || fn === undefined || typeof target.addEventListener !== "function") return;
        const call = (): void => fn();
        target.addEventListener(type, call);
        stops.push(() => target.removeEventListener?.(type, call));
      };
      on(g.document, "visibilitychange", handlers.visibility);
      on(g, "online", handlers.online);
      on(g, "offline", handlers.offline);
      return () => {
        for (const stop of stops.splice(0)) stop();
      };
    },
  };
}

/** A presence whose every call is guarded as the leader needs. */
export function guardedPresence(p: Presence): Presence {
  return {
    shown: () => {
      try {
        return p.shown() !== false;
      } catch {
        return true;
      }
    },
    online: () => {
      try {
        return p.online() !== false;
      } catch {
        return true;
      }
    },
    listen: (handlers) => {
      let stop: unknown;
      try {
        stop = p.listen(handlers);
      } catch {
        return () => undefined;
      }
      return () => {
        try {
          if (typeof stop === "function") (stop as () => void)();
        } catch {
          // Stopping a presence that already broke changes nothing.
        }
      };
    },
  };
}

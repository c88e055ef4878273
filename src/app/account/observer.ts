// Observers of the account application: a snapshot that keeps its identity while its JSON text
// is unchanged, so components re-render only on a real change. The source is watched only while
// someone listens.

import type { Observer } from "./types";

/// Freezes a plain value and everything in it.
export function deepFreeze<T>(value: T): T {
  if (typeof value === "object" && value !== null && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const inner of Object.values(value as Record<string, unknown>)) deepFreeze(inner);
  }
  return value;
}

function textOf(value: unknown): string {
  try {
    return JSON.stringify(value) ?? "undefined";
  } catch {
    return String(Math.random());
  }
}

/// An observer over `compute`, told of changes by `watch` (subscribed on the first listener,
/// dropped after the last). A listener hears only a change of the value it last received.
export function makeObserver<T>(compute: () => T, watch: (changed: () => void) => () => void): Observer<T> {
  let value: T | undefined;
  let text: string | undefined;
  let stale = true;
  const listeners = new Map<() => void, T | undefined>();
  let unwatch: (() => void) | undefined;

  const refresh = (): T => {
    let next: T;
    try {
      next = compute();
    } catch {
      return value as T;
    }
    const nextText = textOf(next);
    if (nextText !== text || value === undefined) {
      text = nextText;
      value = deepFreeze(next);
    }
    stale = false;
    return value;
  };

  const changed = (): void => {
    stale = true;
    if (listeners.size === 0) return;
    const now = refresh();
    for (const [listener, seen] of [...listeners]) {
      if (seen === now || !listeners.has(listener)) continue;
      listeners.set(listener, now);
      try {
        listener();
      } catch {
        // A listener's failure is its own.
      }
    }
  };

  return Object.freeze({
    getSnapshot(): T {
      return stale || listeners.size === 0 ? refresh() : (value as T);
    },
    subscribe(listener: () => void): () => void {
      listeners.set(listener, stale ? refresh() : value);
      if (unwatch === undefined) unwatch = watch(changed);
      return () => {
        listeners.delete(listener);
        if (listeners.size === 0 && unwatch !== undefined) {
          unwatch();
          unwatch = undefined;
          stale = true;
        }
      };
    },
  });
}

/// A set of listeners told together.
export class Signal {
  private readonly listeners = new Set<() => void>();
  private unwatchSource: (() => void) | undefined;

  /// `source` is subscribed while anyone listens (the ports' storage and scope watches).
  constructor(private readonly source: (tell: () => void) => () => void = () => () => undefined) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    if (this.unwatchSource === undefined) this.unwatchSource = this.source(() => this.tell());
    return () => {
      this.listeners.delete(listener);
      if (this.listeners.size === 0 && this.unwatchSource !== undefined) {
        this.unwatchSource();
        this.unwatchSource = undefined;
      }
    };
  }

  tell(): void {
    for (const listener of [...this.listeners]) {
      try {
        listener();
      } catch {
        // A listener's failure is its own.
      }
    }
  }
}

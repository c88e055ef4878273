// Shelves closed on this device: local storage "tessellated-grove:closedShelves" holds their ids.
// A closed shelf stays in the account's list and on other devices; every window follows the list.

export const CLOSED_SHELVES_KEY = "tessellated-grove:closedShelves";

export interface ClosedStorage {
  get(key: string): string | null;
  set(key: string, value: string): void;
  /// Writes of other windows; answers the way to stop.
  watch?(listener: (key: string | null) => void): () => void;
}

export class ClosedHere {
  private readonly listeners = new Set<() => void>();
  private stopWatching: (() => void) | undefined;

  constructor(private readonly storage: ClosedStorage) {}

  /// The closed ids; a broken or foreign value reads as none closed.
  ids(): string[] {
    try {
      const parsed: unknown = JSON.parse(this.storage.get(CLOSED_SHELVES_KEY) ?? "[]");
      return Array.isArray(parsed) ? parsed.filter((id): id is string => typeof id === "string") : [];
    } catch {
      return [];
    }
  }

  has(shelfId: string): boolean {
    return this.ids().includes(shelfId);
  }

  close(shelfId: string): void {
    const ids = this.ids();
    if (ids.includes(shelfId)) return;
    this.write([...ids, shelfId]);
  }

  reopen(shelfId: string): void {
    const ids = this.ids();
    if (!ids.includes(shelfId)) return;
    this.write(ids.filter((id) => id !== shelfId));
  }

  private write(ids: string[]): void {
    this.storage.set(CLOSED_SHELVES_KEY, JSON.stringify(ids));
    this.tell();
  }

  private tell(): void {
    for (const listener of [...this.listeners]) {
      try {
        listener();
      } catch {
        // A listener's fault is its own.
      }
    }
  }

  /// Hears every change of the list, here or in another window.
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    this.stopWatching ??= this.storage.watch?.((key) => {
      if (key === null || key === CLOSED_SHELVES_KEY) this.tell();
    });
    return () => {
      this.listeners.delete(listener);
      if (this.listeners.size === 0) {
        this.stopWatching?.();
        this.stopWatching = undefined;
      }
    };
  }
}

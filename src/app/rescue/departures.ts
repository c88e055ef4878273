// Shelves that go away while this device still owes them words: the service answers that the
// shelf was deleted (410) or that the person is no longer a member (403 "member"), or the person
// left or deleted it here. The registry marks such a shelf gone and stops driving it; this copies
// the words each note is still owed into Rescued under "shelf_deleted", "shelf_left" or
// "shelf_removed", reading the shelf's database without driving it and leaving it as it is.
//
// Page thread only.

import type { DeviceRegistry } from "../../lib/engine/registry/registry";
import { rescueOwedWords, type DepartureReason } from "../../lib/refusals/departed";
import { keeperPorts } from "../../lib/refusals/ports";
import type { RegistryListener, RegistryShelf } from "../shelves/registryListeners";

/** The departure a service's answer tells of: a deleted shelf, or a person no longer a member. */
export function departureOfCode(code: string): DepartureReason {
  return code === "member" ? "shelf_removed" : "shelf_deleted";
}

export class ShelfDepartures {
  /** Why each shelf went, as first heard: the person's own leaving or deleting, else the service's answer. */
  private readonly reasons = new Map<string, DepartureReason>();
  /** The shelves' names as the person last read them: the account's list may drop a shelf before its words are kept. */
  private readonly names = new Map<string, string>();
  private readonly running = new Map<string, Promise<string[]>>();

  constructor(
    /** The registry of a person's shelves, when it is still there. */
    private readonly registryOf: (person: string) => DeviceRegistry | undefined,
    private readonly log: (...parts: unknown[]) => void = (...parts) => console.error(...parts),
  ) {}

  /** The service answered a shelf's request with a code that means it went (the transport tells). */
  heard(shelfId: string, code: string): void {
    if (!this.reasons.has(shelfId)) this.reasons.set(shelfId, departureOfCode(code));
  }

  /** The person left or deleted the shelf here: the registry stops driving it, and what it is owed is kept. */
  departed(person: string, shelfId: string, reason: DepartureReason, name?: string): void {
    this.reasons.set(shelfId, reason);
    if (name !== undefined) this.names.set(shelfId, name);
    const registry = this.registryOf(person);
    // Marking it gone tells the listeners, this one's `gone` among them.
    if (registry !== undefined && !registry.ended) registry.markGone(shelfId);
  }

  /** Hears the registries' gone shelves. */
  listener(): RegistryListener {
    return { gone: (shelf) => void this.rescue(shelf) };
  }

  /// Copies the words the shelf's database still owes into Rescued; answers the notes kept. One
  /// copy runs at a time per shelf; a failure is logged and the database is left for a later try.
  rescue(shelf: RegistryShelf): Promise<string[]> {
    const key = shelf.person + "\u0000" + shelf.shelfId;
    const known = this.running.get(key);
    if (known !== undefined) return known;
    if (!this.names.has(shelf.shelfId)) this.names.set(shelf.shelfId, keeperPorts().shelfName(shelf.shelfId));
    const run = this.copy(shelf)
      .catch((error: unknown) => {
        this.log("[rescued] the words owed to a shelf that went away could not be kept:", error);
        return [];
      })
      .finally(() => this.running.delete(key));
    this.running.set(key, run);
    return run;
  }

  private async copy({ person, shelfId }: RegistryShelf): Promise<string[]> {
    const registry = this.registryOf(person);
    if (registry === undefined || registry.ended) return [];
    // A shelf this device never held, or owes nothing, is not opened (opening would make its database).
    const owed = await registry.owedWriting([shelfId]);
    if (owed.length === 0) return [];
    const device = await registry.device(shelfId);
    return rescueOwedWords(device.engine, shelfId, person, this.names.get(shelfId) ?? "", this.reasons.get(shelfId) ?? "shelf_removed");
  }
}

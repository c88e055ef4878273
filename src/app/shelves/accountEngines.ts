// The engines of the signed-in account's shelves in this window: one device registry per
// account (a new account ends the old one's), whose transports talk to the service, with the
// shown shelf bound to the shelf cache. Also what the account application asks of the registry:
// whether the service stopped serving a shelf, closing one here, the owed changes, and logout's
// removal.
//
// Page thread only.

import type { Owed } from "../../../shared/src/engine/disk/contract";
import { isPersonShelf } from "../../../shared/src/marks/marks";
import { marksApp } from "../../../shared/src/marksApp/app";
import { notesApp } from "../../../shared/src/notesApp/app";
import { engineSocketOrigin } from "../../lib/apiUrl";
import { DeviceRegistry } from "../../lib/engine/registry/registry";
import { accountTransport } from "../../lib/engine/transport/accountTransport";
import type { CacheBridge } from "../../lib/shelfCache";
import { ShownShelf } from "./deviceEngines";
import type { OpenMarks } from "./personMarks";

/** Closing a shelf here waits this long for what it owes to reach the service. */
export const CLOSE_DRAIN_MS = 15_000;

export interface AccountEnginesOptions {
  readonly bridge: CacheBridge;
  /// Makes an account's registry (tests give registries over fake disks and a double).
  readonly make?: (account: string) => DeviceRegistry;
  /// How long closing a shelf here waits for what it owes to reach the service.
  readonly closeDrainMs?: number;
  /// Opens the account person's marks in the account's registry once it is made (the page does).
  readonly marks?: (registry: DeviceRegistry, account: string) => Promise<OpenMarks>;
  readonly log?: (...parts: unknown[]) => void;
  /// Told of each account registry made; answers what to do when that registry ends (the page
  /// hears its shelves' sync statuses this way).
  readonly onRegistry?: (registry: DeviceRegistry) => (() => void) | void;
  /// Told when the person left or deleted a shelf here (the page keeps what it was owed).
  readonly departed?: (account: string, shelfId: string, reason: "shelf_deleted" | "shelf_left", name?: string) => void;
}

/// The page's registry of an account whose shelves come from the service; `heard` is told the
/// service's code when it answers that a shelf went (deleted, or the person no longer a member).
export function serviceRegistry(account: string, heard?: (shelf: string, code: string) => void): DeviceRegistry {
  return new DeviceRegistry({
    account,
    transport: (shelf, deviceId, gone) =>
      accountTransport(shelf, deviceId, engineSocketOrigin(), {
        gone: (code) => {
          heard?.(shelf, code);
          gone();
        },
      }),
    // The person's own shelf runs the marks app; every other shelf the notes.
    app: (shelf) => (isPersonShelf(shelf) ? marksApp : notesApp),
    person: isPersonShelf,
  });
}

export type DiscardAnswer = { closed: true } | { closed: false; changes: number; files: number };

export class AccountEngines {
  private current: { account: string; registry: DeviceRegistry; unhook: () => void; marks?: Promise<OpenMarks | undefined> } | undefined;
  readonly shown: ShownShelf;
  private readonly goneListeners = new Set<() => void>();

  constructor(private readonly options: AccountEnginesOptions) {
    this.shown = new ShownShelf(options.bridge, () => this.current?.registry);
  }

  /// The account's registry, made on first use; another account's is ended first.
  registry(account: string): DeviceRegistry {
    if (this.current?.account === account && !this.current.registry.ended) return this.current.registry;
    this.end();
    const registry = (this.options.make ?? serviceRegistry)(account);
    registry.onGone = () => this.tellGone();
    registry.onClosed = () => this.tellGone();
    const current: { account: string; registry: DeviceRegistry; unhook: () => void; marks?: Promise<OpenMarks | undefined> } = { account, registry, unhook: this.hook(registry) };
    this.current = current;
    registry.start();
    const open = this.options.marks;
    if (open !== undefined) {
      // Bookmarks and visits follow the person: a shelf still opens when they cannot be read.
      current.marks = open(registry, account).catch((error: unknown) => {
        this.options.log?.("[marks] the person's marks could not be opened", error);
        return undefined;
      });
    }
    return registry;
  }

  /// Ends the registry of the account signed in before (sign-out, or another account).
  end(): void {
    const current = this.current;
    if (current === undefined) return;
    this.current = undefined;
    current.unhook();
    void current.marks?.then((open) => open?.close());
    const shown = this.shown.shown();
    if (shown !== undefined) this.shown.forget(shown);
    void current.registry.dispose().catch((error: unknown) => this.options.log?.("[shelf] the account's shelves could not be closed here", error));
  }

  private hook(registry: DeviceRegistry): () => void {
    try {
      const unhook = this.options.onRegistry?.(registry);
      return () => {
        try {
          unhook?.();
        } catch (error) {
          this.options.log?.("[shelf] a listener of the account's registry failed", error);
        }
      };
    } catch (error) {
      this.options.log?.("[shelf] a listener of the account's registry failed", error);
      return () => undefined;
    }
  }

  /// Opens the account's shelf on screen and fills its cache.
  async show(account: string, shelfId: string): Promise<void> {
    this.registry(account);
    await this.shown.show(shelfId);
  }

  hide(): void {
    if (this.current !== undefined) this.shown.hide();
  }

  // ---- gone ------------------------------------------------------------------------------------

  /// Whether the service no longer serves the shelf to this account.
  isGone(shelfId: string): boolean {
    return this.current?.registry.isGone(shelfId) ?? false;
  }

  subscribeGone(listener: () => void): () => void {
    this.goneListeners.add(listener);
    return () => this.goneListeners.delete(listener);
  }

  private tellGone(): void {
    for (const listener of [...this.goneListeners]) {
      try {
        listener();
      } catch (error) {
        this.options.log?.("[shelf] a listener of gone shelves failed", error);
      }
    }
  }

  /// The account's registry while it is the current one (nothing is made).
  currentRegistry(account: string): DeviceRegistry | undefined {
    const current = this.current;
    return current?.account === account && !current.registry.ended ? current.registry : undefined;
  }

  /// The person left or deleted the shelf here: it is no longer driven, and what this device
  /// still owes it is kept in Rescued (the page's departures, when set).
  departed(account: string, shelfId: string, reason: "shelf_deleted" | "shelf_left", name?: string): void {
    this.options.departed?.(account, shelfId, reason, name);
  }

  /// The service serves the shelf again (restored): it is driven again here.
  back(shelfId: string): void {
    this.current?.registry.back(shelfId);
  }

  // ---- closing here and logging out -------------------------------------------------------------

  /// Sends what the shelf owes (for a while), then takes its copy off the device unless changes
  /// are still owed; those are answered, and the copy stays.
  async discard(account: string, shelfId: string): Promise<DiscardAnswer> {
    const registry = this.registry(account);
    const stop = new AbortController();
    const timer = setTimeout(() => stop.abort(), this.options.closeDrainMs ?? CLOSE_DRAIN_MS);
    try {
      await registry.drained(shelfId, stop.signal);
    } catch {
      // Still owing after the wait: the discard below keeps the copy and says what is owed.
    } finally {
      clearTimeout(timer);
    }
    if (this.shown.shown() === shelfId) this.shown.hide();
    const out = await registry.discard(shelfId, { kept: [] });
    if (out.closed) return { closed: true };
    return { closed: false, changes: out.pending.length + out.refused.length, files: 0 };
  }

  /// The account's shelves owing changes on this device, with what each owes.
  owedWriting(account: string): Promise<{ shelf: string; owed: Owed }[]> {
    return this.registry(account).owedWriting();
  }

  /// Logs the account out of this device with removal: every shelf database whose owed changes
  /// are all among `kept` (the changes the person was shown and let go) is removed; the others
  /// stay. Answers the shelves that stayed.
  async logout(account: string, kept: readonly { shelf: string; ks: readonly number[] }[]): Promise<string[]> {
    const registry = this.registry(account);
    const shown = this.shown.shown();
    if (shown !== undefined) this.shown.forget(shown);
    this.current?.unhook();
    void this.current?.marks?.then((open) => open?.close());
    this.current = undefined;
    const out = await registry.logout(kept);
    return out.kept.map((k) => k.shelf);
  }
}

// Opening a shelf and closing one on this device, over ports for the account's list, the
// device's shelves and the registry. Every answer is a frozen record; nothing throws.

import type { ClosedHere } from "./closedHere";
import type { OpenAnswer } from "./frame";
import type { Observer } from "./deviceOps";

/// How opening a shelf failed, read off the error the registry threw.
export interface OpenFailure {
  /** The stored copy was written by another version and cannot be read here. */
  readonly storedCopy?: boolean;
  /** The service's answer, when it answered. */
  readonly status?: number;
  readonly code?: string;
}

/// What opening an account's shelf asks of the account application.
export interface AccountSide {
  sessionEnded(): boolean;
  /// Refreshes the account's list; the shelf ids it holds, or null when it failed.
  refreshList(): Promise<readonly string[] | null>;
  markNotHeld(shelfId: string): void;
  /// The account's own memory of the chosen shelf.
  choose?(shelfId: string): void;
}

export interface OpenShelfPorts {
  /// Resolves once the device's shelves were read (a failure counts as read: none).
  deviceReady(): Promise<void>;
  isDeviceShelf(shelfId: string): boolean;
  /// Words for a device shelf being removed or retired.
  deviceGoneWords(shelfId: string): string | undefined;
  userId(): string | null;
  sessionEnded(): boolean;
  readonly closed: ClosedHere;
  /// The shelf chosen to show now (a later open supersedes an earlier one).
  chosen(): string | null;
  choose(shelfId: string): void;
  /// Opens the shelf's engine and disk; throws on failure.
  open(shelfId: string): Promise<void>;
  /// Refreshes the account's list; answers the shelf ids it holds, or null when it failed.
  refreshList(): Promise<readonly string[] | null>;
  markNotHeld(shelfId: string): void;
  online(): boolean;
}

const answer = <T extends OpenAnswer>(value: T): T => Object.freeze(value);
const unavailable = (reason: string, words?: string) => Object.freeze({ status: "unavailable" as const, reason, ...(words === undefined ? {} : { words }) });

export type OpenShelfAnswer = OpenAnswer;

function failureOf(error: unknown): OpenFailure {
  if (typeof error !== "object" || error === null) return {};
  const e = error as Record<string, unknown>;
  return {
    ...(e["storedCopy"] === true ? { storedCopy: true } : {}),
    ...(typeof e["status"] === "number" ? { status: e["status"] } : {}),
    ...(typeof e["code"] === "string" ? { code: e["code"] } : {}),
  };
}

/// Opens a shelf as the frame asks: "open", "superseded", "closed", "gone", or unavailable with
/// a reason.
export async function openShelf(ports: OpenShelfPorts, args: { shelfId?: unknown }): Promise<OpenShelfAnswer> {
  const shelfId = typeof args?.shelfId === "string" && args.shelfId !== "" ? args.shelfId : undefined;
  if (shelfId === undefined) return unavailable("bad_args");
  const closedAtStart = ports.closed.has(shelfId);
  await ports.deviceReady().catch(() => undefined);
  const device = ports.isDeviceShelf(shelfId);
  const goneWords = device ? undefined : ports.deviceGoneWords(shelfId);
  if (goneWords !== undefined) return unavailable("device_gone", goneWords);
  if (ports.userId() === null && !device) return unavailable("signed_out");
  if (!device && ports.closed.has(shelfId)) {
    if (!closedAtStart) return answer({ status: "closed" });
    ports.closed.reopen(shelfId);
  }
  ports.choose(shelfId);
  try {
    await ports.open(shelfId);
    return answer({ status: ports.chosen() === shelfId ? "open" : "superseded" });
  } catch (error) {
    const failure = failureOf(error);
    if (failure.storedCopy === true) return unavailable("stored_copy");
    if (device) return unavailable("failed");
    if (ports.sessionEnded()) return unavailable("session_ended");
    if (failure.status === 401 && failure.code === "unauthorized") {
      ports.markNotHeld(shelfId);
      return gone(ports);
    }
    if (failure.status === 401 || failure.status === 403) return unavailable("session_ended");
    if (failure.status === 410) return gone(ports);
    const held = await ports.refreshList().catch(() => null);
    if (held !== null && !held.includes(shelfId)) return answer({ status: "gone" });
    return unavailable(ports.online() ? "failed" : "offline");
  }
}

async function gone(ports: OpenShelfPorts): Promise<OpenAnswer> {
  await ports.refreshList().catch(() => null);
  return answer({ status: "gone" });
}

export interface CloseHerePorts {
  isDeviceShelf(shelfId: string): boolean;
  userId(): string | null;
  /// The account's shelves that can be opened, in list order.
  openable(): readonly string[];
  readonly closed: ClosedHere;
  /// Asks every tab to save what it holds for the shelf; false when one could not.
  saveTabs(shelfId: string): Promise<boolean>;
  /// Sends what is owed first (bounded), then takes the shelf's copy off the device unless
  /// changes are still owed.
  discard(shelfId: string): Promise<{ closed: true } | { closed: false; changes: number; files: number }>;
  /// Names of shelves only this device has.
  keptOnlyHere(): readonly string[];
}

export type CloseHereAnswer =
  | Readonly<{ status: "closed"; nextShelfId: string }>
  | Readonly<{ status: "refused"; reason: "bad_args" | "device_shelf" | "signed_out" | "only_shelf" | "unsaved" | "failed" }>
  | Readonly<{ status: "refused"; reason: "unsent"; changes: number; files: number; keptOnlyHere: readonly string[] }>;

/// Closes a service shelf on this device: it stays in the account's list and on other devices.
export async function closeShelfHere(ports: CloseHerePorts, args: { shelfId?: unknown }): Promise<CloseHereAnswer> {
  const shelfId = typeof args?.shelfId === "string" && args.shelfId !== "" ? args.shelfId : undefined;
  const refused = <R extends string>(reason: R) => Object.freeze({ status: "refused" as const, reason });
  if (shelfId === undefined) return refused("bad_args");
  if (ports.isDeviceShelf(shelfId)) return refused("device_shelf");
  if (ports.userId() === null) return refused("signed_out");
  const next = ports.openable().find((id) => id !== shelfId && !ports.closed.has(id));
  if (next === undefined) return refused("only_shelf");
  try {
    if (!(await ports.saveTabs(shelfId))) return refused("unsaved");
    const discarded = await ports.discard(shelfId);
    if (!discarded.closed) return Object.freeze({ status: "refused", reason: "unsent", changes: discarded.changes, files: discarded.files, keptOnlyHere: Object.freeze([...ports.keptOnlyHere()]) });
    ports.closed.close(shelfId);
    return Object.freeze({ status: "closed", nextShelfId: next });
  } catch (error) {
    console.error("[shelf] could not close a shelf on this device", error);
    return refused("failed");
  }
}

/// Whether the shelf is closed on this device, followed across windows.
export function observeShelfClosedHere(closed: ClosedHere, shelfId: string): Observer<boolean> {
  return { getSnapshot: () => closed.has(shelfId), subscribe: (listener) => closed.subscribe(listener) };
}

/// Whether the service no longer serves the shelf (the registry marks it gone).
export interface GoneSource {
  isGone(shelfId: string): boolean;
  subscribe(listener: () => void): () => void;
}

export function observeShelfGone(source: GoneSource, shelfId: string): Observer<boolean> {
  return { getSnapshot: () => source.isGone(shelfId), subscribe: (listener) => source.subscribe(listener) };
}

// The shapes the account application answers and the ports it works over. Every answer is a
// frozen record with a `status` (or a plain value for reads and observers); nothing here throws
// to a screen.

import type { AccountProfile, DeletedShelfBody, DoorName, ListedShelf } from "../../lib/account/routes";
import type { DiscardAnswer } from "../shelves/accountEngines";
import type { ClosedHere } from "../shelves/closedHere";
import type { OpenAnswer } from "../shelves/frame";
import type { AccountSide } from "../shelves/openShelf";
import type { DeviceShelfOperations } from "../shelves/deviceOps";
import type { MirrorLoops } from "../../lib/mirror/localCopies";
import type { UiSettingsStore } from "../../lib/ui/settings";
import type { PersonSettingsPort } from "./preferences";
import type { RescuedSide } from "./rescued";

export type { AccountProfile, ListedShelf };

/// An answer of a service door: status 0 when nothing answered. The body never holds the token.
export interface DoorAnswer {
  readonly status: number;
  readonly body: Readonly<Record<string, unknown>>;
}

/// A refusal the service gave (code = its error word), or one the application found itself.
export interface ServiceRefusal {
  readonly status: "refused";
  readonly code?: string;
  readonly httpStatus?: number;
}

/// A refusal of a sign-in: the reason is one of the sign-in reasons.
export interface SignInRefusal {
  readonly status: "refused";
  readonly reason: SignInReason | string;
  readonly code?: string;
  readonly httpStatus?: number;
}

export type SignInReason = "challenge" | "challenge_unavailable" | "network" | "credentials" | "rate" | "server" | "session";

export interface SignedIn {
  readonly status: "signed-in";
  readonly shelfId: string | null;
}

export interface SecondFactorAsked {
  readonly status: "second-factor";
  readonly challenge: string;
  readonly expiresAt: number | null;
}

export type SignInAnswer = SignedIn | SecondFactorAsked | SignInRefusal;

/// A refusal of a shelf operation.
export interface ShelfRefusal {
  readonly status: "refused";
  readonly reason: string;
  readonly limit?: number;
  readonly used?: number;
  readonly need?: number;
  readonly held?: number;
  readonly deleted?: readonly { name: string; goneAt: number }[];
  readonly converting?: readonly { name: string }[];
}

export interface Done {
  readonly status: "done";
}

/// What is not yet on the service, with what the person was shown of it.
export interface UnsentHere {
  readonly keptOnlyHere: readonly string[];
  readonly unsent: boolean;
  readonly rescued: number;
  /** The rescued entries' titles, when there are any. */
  readonly rescuedTitles?: readonly string[];
  readonly shown: Shown;
}

export interface Shown {
  readonly changes: readonly { shelfId: string; numbers: readonly number[] }[];
  readonly drafts: readonly { shelfId: string; key: string }[];
  readonly arrangements?: readonly { shelfId: string; folderKey: string }[];
  readonly rescued?: readonly { shelfId: string; itemId: string }[];
}

export interface DeletedShelf {
  readonly shelfId: string;
  readonly name: string;
  readonly deletedAt: number;
  readonly goneAt: number;
  readonly restorableUntil: number;
}

/// The account's shelves as the screens see them.
export type ShelfListing =
  | { readonly status: "signed-out" }
  | {
      readonly status: "listed";
      readonly userId: string;
      /// The shelves the page can open.
      readonly shelves: readonly ListedShelf[];
      readonly sessionEnded: boolean;
      /// How many more the service listed whose ids this page cannot open (left out above).
      readonly unopenable: number;
    };

export interface Observer<T> {
  getSnapshot(): T;
  subscribe(listener: () => void): () => void;
}

export interface PaneLayout {
  readonly width: number | null;
  readonly open: boolean | null;
}

/// The scope of the signed-in person (lib/authScope behind it in the page).
export interface ScopePort {
  userId(): string | null;
  signIn(uid: string, shelfId: string | null): void;
  signOut(): void;
  markEnded(): void;
  wasEnded(uid: string): boolean;
  /// Changes of the person, also from other windows; answers the way to stop.
  watch(listener: () => void): () => void;
}

export interface StorePort {
  get(key: string): string | null;
  set(key: string, value: string): void;
  remove(key: string): void;
  keys(): string[];
  /// Writes of other windows; answers the way to stop.
  watch(listener: (key: string | null) => void): () => void;
}

export interface DesktopPort {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  /// Whether a provider sign-in waits for the system browser (the desktop with its own title bar).
  waitsForBrowser: boolean;
}

export interface TimerPort {
  now(): number;
  set(run: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

/// What the account application works over. Each port answers values; the application turns
/// every failure into a refusal record.
export interface AccountPorts {
  door(name: DoorName, values?: Record<string, unknown>): Promise<DoorAnswer>;
  /// Keeps a sign-in answer's session (token when bearer, and a new stamp); forgets it.
  keepSession(body: Readonly<Record<string, unknown>>): void;
  clearSession(): void;
  scope: ScopePort;
  local: StorePort;
  session: { getItem(key: string): string | null; setItem(key: string, value: string): void; removeItem(key: string): void } | undefined;
  timers: TimerPort;
  random(length: number): Uint8Array;
  sha256(text: string): Promise<Uint8Array>;
  /// The desktop shell, or null in a plain browser.
  desktop: DesktopPort | null;
  /// The app origin (the desktop's provider start address lives under it).
  appOrigin(): string;
  /// The base of API addresses ("" on the live app origin).
  apiBase(): string;
  copy(text: string): Promise<void>;
  /// Asks every tab of the page (this one first) to save what it holds; false when one could not.
  saveTabs(shelfId: string | null, leaving: boolean): Promise<boolean>;
  /// What is not yet on the service, gathered from the providers later parts register.
  unsentHere(): Promise<UnsentHere>;
  subscribeSessionRefusal(listener: (path: string, status: number) => void): () => void;
  log(line: string, ...detail: unknown[]): void;
  /// The device's own shelves and the shelves closed here, where the page can keep them.
  device?: DevicePort;
  /// Rescued entries of this device, where the page can keep them.
  rescued?: RescuedSide;
  /// The person's synced settings (their marks); this page's storage until those are open.
  personSettings?: PersonSettingsPort;
  /// The device's UI settings record (the page's own store unless a test gives one).
  uiSettings?: UiSettingsStore;
  /// The shelves' mirror loops; loops that never report until the page has them.
  mirrorLoops?: MirrorLoops;
  /// Shorter update-check delays (tests only).
  updateDelays?: { first: number; every: number };
}

/// What the account application uses of the device's own shelves (app/shelves builds it).
export interface DevicePort {
  readonly ops: DeviceShelfOperations;
  readonly closed: ClosedHere;
  /// The device's list, whose first read home waits for.
  readonly list?: { ready(): Promise<void> };
  /// Opens a shelf for the frame: a device shelf, or one of the signed-in account's.
  readonly open?: (shelfId: string, account: AccountSide) => Promise<OpenAnswer>;
  /// The signed-in account's shelves on this device (its registry).
  readonly accounts?: AccountShelvesPort;
}

/// What the account application asks of the account's registry.
export interface AccountShelvesPort {
  isGone(shelfId: string): boolean;
  subscribeGone(listener: () => void): () => void;
  /// The service serves the shelf again.
  back(shelfId: string): void;
  /// The person left or deleted the shelf: what this device still owes it is kept in Rescued.
  departed?(account: string, shelfId: string, reason: "shelf_deleted" | "shelf_left", name?: string): void;
  /// Sends what the shelf owes, then removes its copy unless changes are still owed.
  discard(account: string, shelfId: string): Promise<DiscardAnswer>;
  /// Removes the account's shelf databases but those owing changes not among `kept`; answers the shelves kept.
  logout(account: string, kept: readonly { shelf: string; ks: readonly number[] }[]): Promise<string[]>;
}

export type { DeletedShelfBody };

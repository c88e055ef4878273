// What the account application keeps: the per-account caches of the shelf list and the profile
// in local storage, the last opened shelf, the shelves closed on this device, and the signal
// that tells observers of a change. Keys of one account end with ":" and its id; they are found
// again by that whole suffix or prefix, never by an id that merely starts the same.

import { isShelfIdShape } from "../../../shared/src/shelfId";
import { isLevel } from "../../../shared/src/access";
import type { AccountProfile, ListedGrant, ListedShelf } from "../../lib/account/routes";
import { shownShelfName } from "../shelves/words";
import { Signal } from "./observer";
import type { AccountPorts, DoorAnswer } from "./types";

export const SHELVES_PREFIX = "tessellated-grove:shelves:";
export const PROFILE_PREFIX = "tessellated-grove:account:";
export const LAST_SHELF_PREFIX = "tessellated-grove:lastShelfId:";
export const CLOSED_SHELVES_KEY = "tessellated-grove:closedShelves";
export const ATTEMPT_PREFIX = "tessellated-grove:shelfAttempt:";
export const ENDED_KEY = "tessellated-grove:sessionEnded";

export const DEFAULT_RETENTION_DAYS = 365;

/// The account's cached profile and figures.
export interface CachedAccount {
  profile: AccountProfile;
  shelfLimit: number | null;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/// A listed shelf from an answer, or undefined when its shape is not one.
export function readListedShelf(value: unknown): ListedShelf | undefined {
  if (!isRecord(value) || typeof value.id !== "string" || value.id === "") return undefined;
  const shelf: { -readonly [K in keyof ListedShelf]: ListedShelf[K] } = {
    id: value.id,
    name: typeof value.name === "string" ? shownShelfName(value.name) : "",
    role: typeof value.role === "string" ? value.role : "reader",
  };
  if (shelf.role !== "owner" && Array.isArray(value.grants)) shelf.grants = readGrants(value.grants);
  if (typeof value.retentionDays === "number") shelf.retentionDays = value.retentionDays;
  if (typeof value.historyDays === "number") shelf.historyDays = value.historyDays;
  return shelf;
}

/// A reader's listed grants: those naming a folder (or null, the whole shelf) at a level; any
/// other is no grant. A folder named twice keeps its first grant.
export function readGrants(value: readonly unknown[]): ListedGrant[] {
  const out: ListedGrant[] = [];
  const seen = new Set<string>();
  for (const grant of value) {
    if (!isRecord(grant) || !isLevel(grant.level)) continue;
    const folderId = grant.folderId;
    if (folderId !== null && (typeof folderId !== "string" || folderId === "")) continue;
    const key = folderId ?? "";
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ folderId, level: grant.level });
  }
  return out;
}

export function readShelves(value: unknown): ListedShelf[] {
  if (!Array.isArray(value)) return [];
  return value.map(readListedShelf).filter((s): s is ListedShelf => s !== undefined);
}

export function readProfile(value: unknown, userId: string): AccountProfile {
  const v = isRecord(value) ? value : {};
  return {
    userId,
    displayName: typeof v.displayName === "string" ? v.displayName : "",
    email: typeof v.email === "string" ? v.email : "",
  };
}

/// The error word of an answer's body, when it has one.
export function wordOf(answer: DoorAnswer): string | undefined {
  const word = answer.body.error;
  return typeof word === "string" && word !== "" ? word : undefined;
}

export class AccountState {
  readonly changed: Signal;
  private openShelf: string | null = null;

  constructor(private readonly ports: AccountPorts) {
    this.changed = new Signal((tell) => {
      const offStore = ports.local.watch(() => tell());
      const offScope = ports.scope.watch(() => tell());
      return () => {
        offStore();
        offScope();
      };
    });
  }

  userId(): string | null {
    return this.ports.scope.userId();
  }

  private readJson(key: string): unknown {
    try {
      const text = this.ports.local.get(key);
      return text === null ? undefined : (JSON.parse(text) as unknown);
    } catch {
      return undefined;
    }
  }

  private writeJson(key: string, value: unknown): void {
    try {
      this.ports.local.set(key, JSON.stringify(value));
    } catch {
      // A cache only: the next read of the service fills it again.
    }
  }

  /// Every shelf the service lists for the account, as it listed them (the account's own
  /// figures, such as how many it owns, count them all).
  shelves(uid: string | null = this.userId()): ListedShelf[] | undefined {
    if (uid === null) return undefined;
    const raw = this.readJson(SHELVES_PREFIX + uid);
    return raw === undefined ? undefined : readShelves(raw);
  }

  /// The listed shelves this page can open: those whose id has the shelf id shape. Another id
  /// (a newer service's, or a damaged list) is left out of what the person picks from, rather
  /// than failing the whole list; `unopenable` counts them so the page can say so.
  openableShelves(uid: string | null = this.userId()): ListedShelf[] | undefined {
    return this.shelves(uid)?.filter((s) => isShelfIdShape(s.id));
  }

  /// How many listed shelves this page cannot open.
  unopenable(uid: string | null = this.userId()): number {
    const all = this.shelves(uid);
    return all === undefined ? 0 : all.length - all.filter((s) => isShelfIdShape(s.id)).length;
  }

  account(uid: string | null = this.userId()): CachedAccount | undefined {
    if (uid === null) return undefined;
    const raw = this.readJson(PROFILE_PREFIX + uid);
    if (!isRecord(raw)) return undefined;
    return { profile: readProfile(raw.profile, uid), shelfLimit: typeof raw.shelfLimit === "number" ? raw.shelfLimit : null };
  }

  /// Keeps a list answer (a sign-in's or the list door's) for its account and tells observers.
  keepListing(uid: string, body: Readonly<Record<string, unknown>>): void {
    this.writeJson(SHELVES_PREFIX + uid, readShelves(body.shelves));
    const before = this.account(uid);
    const limit = typeof body.shelfLimit === "number" ? body.shelfLimit : (before?.shelfLimit ?? null);
    const profile = body.profile === undefined && before !== undefined ? before.profile : readProfile(body.profile, uid);
    this.writeJson(PROFILE_PREFIX + uid, { profile, shelfLimit: limit });
    this.changed.tell();
  }

  keepProfile(uid: string, profile: AccountProfile): void {
    const before = this.account(uid);
    this.writeJson(PROFILE_PREFIX + uid, { profile, shelfLimit: before?.shelfLimit ?? null });
    this.changed.tell();
  }

  /// Reads the account's list from the service; the answer, or the refusal's answer.
  async refreshListing(): Promise<DoorAnswer> {
    const uid = this.userId();
    if (uid === null) return { status: 401, body: {} };
    const answer = await this.ports.door("shelves");
    if (answer.status >= 200 && answer.status < 300 && this.userId() === uid) this.keepListing(uid, answer.body);
    return answer;
  }

  lastShelf(uid: string | null = this.userId()): string | null {
    try {
      return this.ports.local.get(LAST_SHELF_PREFIX + (uid ?? "_"));
    } catch {
      return null;
    }
  }

  /// Chooses a shelf: written as the last opened, and the open one of this page.
  choose(shelfId: string): void {
    this.openShelf = shelfId;
    try {
      this.ports.local.set(LAST_SHELF_PREFIX + (this.userId() ?? "_"), shelfId);
    } catch {
      // Only a preference.
    }
    this.changed.tell();
  }

  get open(): string | null {
    return this.openShelf;
  }

  forgetOpen(): void {
    this.openShelf = null;
  }

  closedHere(): Set<string> {
    const raw = this.readJson(CLOSED_SHELVES_KEY);
    return new Set(Array.isArray(raw) ? raw.filter((id): id is string => typeof id === "string") : []);
  }

  /// The shelf to open among listed shelves: none, the only one, the last opened when listed, else the first.
  pick(listed: readonly ListedShelf[], uid: string | null = this.userId()): string | null {
    // Only a shelf the page can open is picked: the frame sends any other id back home.
    const shelves = listed.filter((s) => isShelfIdShape(s.id));
    if (shelves.length === 0) return null;
    if (shelves.length === 1) return (shelves[0] as ListedShelf).id;
    const last = this.lastShelf(uid);
    if (last !== null && shelves.some((s) => s.id === last)) return last;
    return (shelves[0] as ListedShelf).id;
  }

  /// Removes an account's cached keys: exact per-account keys and keys of its shelves, matched by
  /// ":" + id + ":" so another account whose id starts the same is never reached.
  dropAccountKeys(uid: string): void {
    const exact = new Set([SHELVES_PREFIX + uid, PROFILE_PREFIX + uid, LAST_SHELF_PREFIX + uid, ATTEMPT_PREFIX + uid]);
    const inner = ":" + uid + ":";
    let keys: string[];
    try {
      keys = this.ports.local.keys();
    } catch {
      return;
    }
    for (const key of keys) {
      if (!key.startsWith("tessellated-grove:")) continue;
      if (exact.has(key) || key.includes(inner)) {
        try {
          this.ports.local.remove(key);
        } catch {
          // What could not be removed stays; nothing else depends on it.
        }
      }
    }
    this.changed.tell();
  }
}

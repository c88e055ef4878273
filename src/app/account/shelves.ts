// The account's shelves on the service: the list, making, renaming, deleting, leaving and
// restoring, and which shelf is home.

import { isShelfIdShape } from "../../../shared/src/shelfId";
import type { ListedShelf } from "../../lib/account/routes";
import { makeObserver } from "./observer";
import { ok } from "./signIn";
import { ATTEMPT_PREFIX, CLOSED_SHELVES_KEY, DEFAULT_RETENTION_DAYS, wordOf, type AccountState } from "./state";
import type { AccountPorts, DeletedShelf, Done, DoorAnswer, Observer, ShelfListing, ShelfRefusal } from "./types";

/// Name and attempt id of a make that may have reached the service: a retry with the same name
/// reuses the id, so the service makes the shelf once.
export const ATTEMPT_MEMORY_MS = 23 * 60 * 60 * 1000;
const HOUR_MS = 60 * 60 * 1000;
export const DEFAULT_SHELF_NAME = "Shelf";

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function numberOf(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) ? value : undefined;
}

/// The refusal of a shelf operation from the service's answer.
export function shelfRefusal(answer: DoorAnswer): ShelfRefusal {
  if (answer.status === 0) return { status: "refused", reason: "unreachable" };
  const word = wordOf(answer);
  const body = answer.body;
  if (word === "storage_full") {
    const used = numberOf(body.used);
    const need = numberOf(body.need);
    return { status: "refused", reason: "storage_full", limit: numberOf(body.limit) ?? 0, ...(used === undefined ? {} : { used }), ...(need === undefined ? {} : { need }) };
  }
  if (word === "shelves_full") {
    const held = numberOf(body.held);
    return { status: "refused", reason: "shelves_full", limit: numberOf(body.limit) ?? 0, ...(held === undefined ? {} : { held }) };
  }
  if (word !== undefined) return { status: "refused", reason: word };
  if (answer.status === 401 || answer.status === 403) return { status: "refused", reason: "session_ended" };
  return { status: "refused", reason: "failed" };
}

export class Shelves {
  private deleted: DeletedShelf[] | undefined;
  readonly listing: Observer<ShelfListing>;
  readonly deletedList: Observer<readonly DeletedShelf[]>;
  private readonly labels = new Map<string, Observer<string>>();

  constructor(
    private readonly ports: AccountPorts,
    private readonly state: AccountState,
  ) {
    const watch = (changed: () => void) => state.changed.subscribe(changed);
    this.listing = makeObserver<ShelfListing>(() => {
      const uid = state.userId();
      if (uid === null) return { status: "signed-out" };
      return { status: "listed", userId: uid, shelves: state.openableShelves(uid) ?? [], sessionEnded: ports.scope.wasEnded(uid), unopenable: state.unopenable(uid) };
    }, watch);
    this.deletedList = makeObserver(
      () => this.deleted ?? [],
      (changed) => {
        void this.refreshDeleted();
        return watch(changed);
      },
    );
  }

  /// The shelves the person works with: those the page can open.
  private listed(): ListedShelf[] {
    return this.state.openableShelves() ?? [];
  }

  private find(shelfId: unknown): ListedShelf | undefined {
    return typeof shelfId === "string" ? this.listed().find((s) => s.id === shelfId) : undefined;
  }

  async refreshDeleted(): Promise<DeletedShelf[] | undefined> {
    const answer = await this.ports.door("shelvesDeleted");
    if (!ok(answer) || !Array.isArray(answer.body.deleted)) return this.deleted;
    const list: DeletedShelf[] = [];
    for (const item of answer.body.deleted as unknown[]) {
      if (typeof item !== "object" || item === null) continue;
      const d = item as Record<string, unknown>;
      const goneAt = numberOf(d.goneAt);
      if (typeof d.shelfId !== "string" || goneAt === undefined) continue;
      list.push({ shelfId: d.shelfId, name: text(d.name), deletedAt: numberOf(d.deletedAt) ?? 0, goneAt, restorableUntil: goneAt - HOUR_MS });
    }
    this.deleted = list;
    this.state.changed.tell();
    return list;
  }

  private attemptKey(): string | undefined {
    const uid = this.state.userId();
    return uid === null ? undefined : ATTEMPT_PREFIX + uid;
  }

  private rememberedAttempt(name: string): string | undefined {
    const key = this.attemptKey();
    if (key === undefined) return undefined;
    try {
      const raw = JSON.parse(this.ports.local.get(key) ?? "null") as { name?: unknown; attemptId?: unknown; at?: unknown } | null;
      if (raw === null || raw.name !== name || typeof raw.attemptId !== "string" || typeof raw.at !== "number") return undefined;
      const age = this.ports.timers.now() - raw.at;
      return age >= 0 && age < ATTEMPT_MEMORY_MS ? raw.attemptId : undefined;
    } catch {
      return undefined;
    }
  }

  private newAttemptId(): string {
    let id = "";
    for (const b of this.ports.random(16)) id += b.toString(16).padStart(2, "0");
    return id;
  }

  async createShelf(args: { name?: unknown }): Promise<{ status: "done"; shelfId: string } | ShelfRefusal> {
    if (this.state.userId() === null) return { status: "refused", reason: "signed_out" };
    const name = text(args.name).trim() || DEFAULT_SHELF_NAME;
    const limit = this.state.account()?.shelfLimit;
    // The service counts every shelf the account owns, those this page cannot open too.
    const owned = (this.state.shelves() ?? []).filter((s) => s.role === "owner").length;
    if (typeof limit === "number" && owned >= limit) {
      void this.state.refreshListing();
      const deleted = (this.deleted ?? []).map((d) => ({ name: d.name, goneAt: d.goneAt }));
      return { status: "refused", reason: "shelves_full", limit, deleted };
    }
    const key = this.attemptKey() as string;
    const attemptId = this.rememberedAttempt(name) ?? this.newAttemptId();
    const answer = await this.ports.door("shelfCreate", { name, attemptId });
    if (ok(answer) && typeof answer.body.shelfId === "string") {
      this.ports.local.remove(key);
      await this.state.refreshListing();
      return { status: "done", shelfId: answer.body.shelfId };
    }
    if (answer.status === 0 || answer.status >= 500) {
      try {
        this.ports.local.set(key, JSON.stringify({ name, attemptId, at: this.ports.timers.now() }));
      } catch {
        // Without the memory a retry may make a second shelf; nothing else is lost.
      }
    }
    return shelfRefusal(answer);
  }

  private async change(door: "shelfRename" | "shelfDelete" | "shelfLeave" | "shelfRestore", values: Record<string, unknown>): Promise<Done | ShelfRefusal> {
    const answer = await this.ports.door(door, values);
    if (!ok(answer)) return shelfRefusal(answer);
    await this.state.refreshListing();
    if (door === "shelfDelete" || door === "shelfRestore") await this.refreshDeleted();
    return { status: "done" };
  }

  async renameShelf(args: { shelfId?: unknown; name?: unknown }): Promise<Done | ShelfRefusal> {
    const shelf = this.find(args.shelfId);
    if (shelf === undefined) return { status: "refused", reason: "bad_args" };
    const name = text(args.name).trim();
    if (name === "") return { status: "refused", reason: "bad_name" };
    if (name === shelf.name) return { status: "done" };
    return this.change("shelfRename", { shelfId: shelf.id, name });
  }

  async deleteShelf(args: { shelfId?: unknown; typedName?: unknown }): Promise<Done | ShelfRefusal> {
    const shelf = this.find(args.shelfId);
    if (shelf === undefined) return { status: "refused", reason: "bad_args" };
    if (text(args.typedName).trim() !== shelf.name.trim()) return { status: "refused", reason: "name_mismatch" };
    return this.departing(await this.change("shelfDelete", { shelfId: shelf.id }), shelf, "shelf_deleted");
  }

  /// A shelf left or deleted: what this device still owes it goes to Rescued.
  private departing(answer: Done | ShelfRefusal, shelf: ListedShelf, reason: "shelf_deleted" | "shelf_left"): Done | ShelfRefusal {
    const uid = this.state.userId();
    if (answer.status === "done" && uid !== null) this.ports.device?.accounts?.departed?.(uid, shelf.id, reason, shelf.name);
    return answer;
  }

  async leaveShelf(args: { shelfId?: unknown }): Promise<Done | ShelfRefusal> {
    const shelf = this.find(args.shelfId);
    if (shelf === undefined) return { status: "refused", reason: "bad_args" };
    return this.departing(await this.change("shelfLeave", { shelfId: shelf.id }), shelf, "shelf_left");
  }

  async restoreShelf(args: { shelfId?: unknown }): Promise<Done | ShelfRefusal> {
    if (typeof args.shelfId !== "string") return { status: "refused", reason: "bad_args" };
    const list = (await this.refreshDeleted()) ?? this.deleted ?? [];
    if (!list.some((d) => d.shelfId === args.shelfId)) return { status: "refused", reason: "not_deleted" };
    const answer = await this.change("shelfRestore", { shelfId: args.shelfId });
    // Served again: this device drives the shelf again if it held it.
    if (answer.status === "done") this.ports.device?.accounts?.back(args.shelfId);
    return answer;
  }

  holdsShelf(shelfId: unknown): boolean {
    return this.find(shelfId) !== undefined;
  }

  chooseShelf(args: { shelfId?: unknown }): boolean {
    if (typeof args.shelfId !== "string" || args.shelfId === "") return false;
    this.state.choose(args.shelfId);
    return true;
  }

  shelfLabel(shelfId: unknown): string {
    return this.find(shelfId)?.name ?? "";
  }

  observeShelfLabel(shelfId: unknown): Observer<string> {
    const id = typeof shelfId === "string" ? shelfId : "";
    let observer = this.labels.get(id);
    if (observer === undefined) {
      observer = makeObserver(
        () => this.shelfLabel(id),
        (changed) => this.state.changed.subscribe(changed),
      );
      this.labels.set(id, observer);
    }
    return observer;
  }

  shelfRetentionDays(shelfId: unknown): number {
    const days = this.find(shelfId)?.retentionDays;
    return typeof days === "number" && Number.isFinite(days) && days >= 1 ? Math.floor(days) : DEFAULT_RETENTION_DAYS;
  }

  ownsAShelf(): boolean {
    return (this.state.shelves() ?? []).some((s) => s.role === "owner");
  }

  private openable(closed: ReadonlySet<string>): (id: string | null) => id is string {
    return (id): id is string => id !== null && isShelfIdShape(id) && this.holdsShelf(id) && !closed.has(id);
  }

  /// Home without waiting: the open shelf, else the last opened, when held and not closed here.
  readHomeShelf(): string | null {
    if (this.state.userId() === null) return null;
    const closed = this.state.closedHere();
    const usable = this.openable(closed);
    const candidates = [this.state.open, this.state.lastShelf()];
    const found = candidates.find(usable);
    if (found !== undefined) return found;
    const existing = candidates.filter((id): id is string => id !== null && this.holdsShelf(id));
    if (existing.length > 0 && existing.every((id) => closed.has(id))) {
      return this.listed().find((s) => !closed.has(s.id))?.id ?? null;
    }
    return null;
  }

  async findHomeShelf(): Promise<{ status: "shelf"; shelfId: string } | { status: "none" } | { status: "failed" }> {
    if (this.state.userId() === null) return { status: "none" };
    const answer = await this.state.refreshListing();
    if (!ok(answer)) return { status: "failed" };
    const closed = this.state.closedHere();
    // An id the shelf route cannot take would send the frame back home, and home back to it:
    // such shelves are left out, and a list of only those is not one to open (home says why).
    const all = this.listed();
    if (all.length === 0 && this.state.unopenable() > 0) return { status: "failed" };
    const open = all.filter((s) => !closed.has(s.id));
    const shelfId = this.state.pick(open.length > 0 ? open : all);
    // The device's own shelves are read before home is answered, so a route opened next knows
    // which shelves are the device's.
    await this.ports.device?.list?.ready().catch(() => undefined);
    return shelfId === null ? { status: "none" } : { status: "shelf", shelfId };
  }

  /// The shelves closed on this device (kept for the device shelves' screens).
  static readonly closedKey = CLOSED_SHELVES_KEY;
}

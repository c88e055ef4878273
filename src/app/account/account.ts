// The account itself: its profile and settings doors, ending the session on this device,
// signing out, and closing the account.

import { isReturnPath, keepReturnPath, takeReturnPath } from "../../lib/nav/returnPath";
import type { AccountProfile } from "../../lib/account/routes";
import { keptChanges } from "../shelves/accountOps";
import { makeObserver } from "./observer";
import { DISPLAY_NAME_MAX, ok, serviceRefusal } from "./signIn";
import { wordOf, type AccountState } from "./state";
import type { AccountPorts, Observer, ServiceRefusal, Shown, UnsentHere } from "./types";

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function keyed<T>(list: readonly T[] | undefined, key: (item: T) => string): Set<string> {
  return new Set((list ?? []).map(key));
}

/// Whether what the person was shown covers every item of what is unsent now.
export function covers(shown: unknown, now: Shown): boolean {
  if (typeof shown !== "object" || shown === null) return false;
  const s = shown as Partial<Shown>;
  const changes = new Set<string>();
  for (const c of Array.isArray(s.changes) ? s.changes : []) for (const n of Array.isArray(c?.numbers) ? c.numbers : []) changes.add(`${c.shelfId}\u0000${n}`);
  for (const c of now.changes) for (const n of c.numbers) if (!changes.has(`${c.shelfId}\u0000${n}`)) return false;
  const pairs: [readonly unknown[] | undefined, readonly unknown[] | undefined, (i: never) => string][] = [
    [Array.isArray(s.drafts) ? s.drafts : [], now.drafts, (d: { shelfId: string; key: string }) => `${d.shelfId}\u0000${d.key}`],
    [Array.isArray(s.arrangements) ? s.arrangements : [], now.arrangements, (d: { shelfId: string; folderKey: string }) => `${d.shelfId}\u0000${d.folderKey}`],
    [Array.isArray(s.rescued) ? s.rescued : [], now.rescued, (d: { shelfId: string; itemId: string }) => `${d.shelfId}\u0000${d.itemId}`],
  ];
  for (const [seen, current, key] of pairs) {
    const had = keyed(seen as never[], key);
    for (const item of (current ?? []) as never[]) if (!had.has(key(item))) return false;
  }
  return true;
}

export function nothingUnsent(u: UnsentHere): boolean {
  return u.keptOnlyHere.length === 0 && !u.unsent && u.rescued === 0 && u.shown.changes.length === 0 && u.shown.drafts.length === 0;
}

export type LogoutAnswer = ({ status: "confirm" } & UnsentHere) | { status: "signed-out"; keptShelves: readonly string[] };

export class Account {
  readonly profile: Observer<AccountProfile | null>;
  /// A close refused with no answer or a server failure: a following bare denial could mean the
  /// first attempt went through, so it is told as unconfirmed, never as closed.
  private closeFailedEarlier = false;

  constructor(
    private readonly ports: AccountPorts,
    private readonly state: AccountState,
  ) {
    this.profile = makeObserver(
      () => state.account()?.profile ?? null,
      (changed) => state.changed.subscribe(changed),
    );
  }

  private async read(door: "twoFactor" | "storage" | "plan", member: string): Promise<Record<string, unknown>> {
    const answer = await this.ports.door(door);
    if (!ok(answer)) return serviceRefusal(answer) as unknown as Record<string, unknown>;
    if (door === "plan") return { status: "done", plan: { plan: answer.body.plan ?? "free", renewal: answer.body.renewal ?? null, limits: answer.body.limits ?? {} } };
    return { status: "done", [member]: member === "storage" ? { storage: answer.body.storage ?? null, uploads: answer.body.uploads ?? null } : (answer.body[member] ?? null) };
  }

  readTwoFactor = () => this.read("twoFactor", "security");
  readStorage = () => this.read("storage", "storage");
  readPlan = () => this.read("plan", "plan");

  private async post(door: "twoFactorBegin" | "twoFactorConfirm" | "twoFactorManage", values: Record<string, unknown>, member: string): Promise<Record<string, unknown>> {
    const answer = await this.ports.door(door, values);
    if (!ok(answer)) return serviceRefusal(answer) as unknown as Record<string, unknown>;
    return { status: "done", [member]: answer.body[member] ?? null };
  }

  beginTwoFactor = (a: { currentPassword?: unknown }) => this.post("twoFactorBegin", { currentPassword: text(a.currentPassword) }, "setup");
  confirmTwoFactor = (a: { setupId?: unknown; code?: unknown }) => this.post("twoFactorConfirm", { setupId: text(a.setupId), code: text(a.code) }, "recoveryCodes");
  manageTwoFactor = (a: { operation?: unknown; currentPassword?: unknown; code?: unknown }) =>
    this.post("twoFactorManage", { operation: text(a.operation), currentPassword: text(a.currentPassword), code: text(a.code) }, "recoveryCodes");

  async setDisplayName(args: { displayName?: unknown }): Promise<{ status: "done"; profile: AccountProfile } | ServiceRefusal> {
    const displayName = text(args.displayName).trim();
    if (displayName === "" || displayName.length > DISPLAY_NAME_MAX) return { status: "refused", code: "invalid_name" };
    const uid = this.state.userId();
    if (uid === null) return { status: "refused", code: "signed_out" };
    const answer = await this.ports.door("displayName", { displayName });
    if (!ok(answer)) return serviceRefusal(answer);
    const before = this.state.account(uid)?.profile;
    const profile: AccountProfile = { userId: uid, displayName, email: before?.email ?? "" };
    this.state.keepProfile(uid, profile);
    return { status: "done", profile };
  }

  async changePassword(args: { currentPassword?: unknown; newPassword?: unknown; repeat?: unknown; secondFactorCode?: unknown }): Promise<{ status: "done" } | ServiceRefusal> {
    const current = text(args.currentPassword);
    const next = text(args.newPassword);
    if (current === "" || next === "") return { status: "refused", code: "invalid_password" };
    if (text(args.repeat) !== next) return { status: "refused", code: "repeat_mismatch" };
    const code = text(args.secondFactorCode).trim();
    const answer = await this.ports.door("password", { currentPassword: current, newPassword: next, secondFactorCode: code === "" ? undefined : code });
    return ok(answer) ? { status: "done" } : serviceRefusal(answer);
  }

  /// Ends the session on this device; the account's shelves and queued changes stay.
  endSession(args: { reason?: unknown } = {}): { status: "ended" } | { status: "none" } {
    const uid = this.state.userId();
    if (uid === null || this.ports.scope.wasEnded(uid)) return { status: "none" };
    const reason = typeof args.reason === "string" && args.reason !== "" ? args.reason : "session refused";
    this.ports.clearSession();
    this.ports.scope.markEnded();
    this.ports.log("[auth] session ended; the account is kept on this device:", reason);
    this.state.changed.tell();
    return { status: "ended" };
  }

  /// Signs out on this device: the service is told, the tabs save, and with removal confirmed
  /// the account's cached data leaves the device.
  private async signOut(remove: boolean, shown?: unknown): Promise<{ keptShelves: string[] }> {
    const uid = this.state.userId();
    await this.ports.door("logout", {});
    const saved = await this.ports.saveTabs(null, true);
    const kept: string[] = [];
    if (remove && uid !== null) {
      const listed = this.state.shelves(uid) ?? [];
      if (saved) {
        // The registry removes every shelf database of the account but those owing changes the
        // person was not shown (made after they were asked): those stay, named on the way out.
        const stayed = (await this.removeShelves(uid, shown)) ?? [];
        for (const id of stayed) kept.push(listed.find((s) => s.id === id)?.name ?? id);
        this.state.dropAccountKeys(uid);
        await this.ports.rescued?.removeShown(uid, shownRescued(shown));
      } else for (const s of listed) kept.push(s.name);
    }
    this.ports.clearSession();
    this.state.forgetOpen();
    this.ports.scope.signOut();
    this.state.changed.tell();
    return { keptShelves: kept };
  }

  /// Removes the account's shelves from this device; the ids of those that stayed, or undefined
  /// when the page keeps no registry (nothing removed).
  private async removeShelves(uid: string, shown: unknown): Promise<string[] | undefined> {
    const accounts = this.ports.device?.accounts;
    if (accounts === undefined) return undefined;
    try {
      return await accounts.logout(uid, keptChanges(shown));
    } catch (error) {
      this.ports.log("[logout] the account's shelves on this device could not be removed:", error);
      return (this.state.shelves(uid) ?? []).map((s) => s.id);
    }
  }

  async logout(args: { confirmed?: unknown; removeFromDevice?: unknown; shown?: unknown } = {}): Promise<LogoutAnswer> {
    const confirmed = args.confirmed === true;
    const remove = args.removeFromDevice === true;
    if (!confirmed || remove) {
      const unsent = await this.ports.unsentHere();
      const immediate = !confirmed && !remove && nothingUnsent(unsent);
      if (!immediate && !(confirmed && covers(args.shown, unsent.shown))) return { status: "confirm", ...unsent };
    }
    const { keptShelves } = await this.signOut(remove, args.shown);
    return { status: "signed-out", keptShelves };
  }

  async closeAccount(args: { confirmed?: unknown; email?: unknown; password?: unknown; code?: unknown; shown?: unknown }): Promise<Record<string, unknown>> {
    const uid = this.state.userId();
    if (uid === null) return { status: "refused", code: "signed_out" };
    const unsent = await this.ports.unsentHere();
    const ownedShelves = (this.state.shelves(uid) ?? []).filter((s) => s.role === "owner").map((s) => ({ shelfId: s.id, name: s.name }));
    if (args.confirmed !== true) return { status: "confirm", ownedShelves, ...unsent };
    const email = text(args.email).trim();
    if (email === "") return { status: "refused", code: "address_mismatch" };
    const password = text(args.password);
    if (password === "") return { status: "refused", code: "invalid_credentials" };
    if (!covers(args.shown, unsent.shown)) return { status: "confirm", ownedShelves, ...unsent };
    const code = text(args.code).trim();
    const answer = await this.ports.door("close", { email, password, code: code === "" ? undefined : code });
    if (!ok(answer)) {
      const bare = (answer.status === 401 || answer.status === 403) && wordOf(answer) === undefined;
      if (bare) {
        const earlier = this.closeFailedEarlier;
        this.closeFailedEarlier = false;
        this.endSession({ reason: "close account unauthorized" });
        return earlier ? { status: "refused", code: "close_unconfirmed" } : { status: "refused", code: "session_ended", httpStatus: answer.status };
      }
      if (answer.status === 0 || answer.status >= 500) this.closeFailedEarlier = true;
      return { ...serviceRefusal(answer) };
    }
    this.closeFailedEarlier = false;
    const goneAt = typeof answer.body.goneAt === "number" ? answer.body.goneAt : null;
    const { keptShelves } = await this.signOut(true, args.shown);
    return { status: "closed", goneAt, keptShelves };
  }

  rememberReturnPath(args: { path?: unknown }): boolean {
    return isReturnPath(args.path) && keepReturnPath(this.ports.session, args.path);
  }

  takeReturnPath(): string | null {
    return takeReturnPath(this.ports.session) ?? null;
  }
}

/// The rescued entries the person was shown before a sign-out with removal.
function shownRescued(shown: unknown): { shelfId: string; itemId: string }[] {
  const list = typeof shown === "object" && shown !== null ? (shown as { rescued?: unknown }).rescued : undefined;
  if (!Array.isArray(list)) return [];
  return list.filter((r): r is { shelfId: string; itemId: string } => typeof r === "object" && r !== null && typeof (r as { shelfId?: unknown }).shelfId === "string" && typeof (r as { itemId?: unknown }).itemId === "string");
}

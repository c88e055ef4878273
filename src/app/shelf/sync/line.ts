// The footer's status line: one sentence saying whether the shelf is in step with the service,
// worked out from the status and the time alone, its tooltip, its kind (what the line's icon
// shows) and the damping that keeps quick exchanges from flickering.
//
// Pure; callable from any thread.

import type { SyncStatus } from "./types";

export type LineKind = "moving" | "owed" | "calm" | "other";

export interface StatusLine {
  readonly text: string;
  readonly kind: LineKind;
  /// Changes sent and received around the last sync: "3↑", "2↓".
  readonly traffic: string;
}

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

function count(n: number): string {
  return n.toLocaleString("en-US");
}

function plural(n: number, one: string, many: string): string {
  return count(n) + " " + (n === 1 ? one : many);
}

/// The time a wait ends: the time of day when today, else the weekday and the time.
export function resumeTime(until: number, now: number, timeZone?: string): string {
  const time = new Intl.DateTimeFormat("en-US", { hour: "numeric", minute: "2-digit", ...(timeZone === undefined ? {} : { timeZone }) }).format(until);
  const day = (t: number) => new Intl.DateTimeFormat("en-US", { year: "numeric", month: "numeric", day: "numeric", ...(timeZone === undefined ? {} : { timeZone }) }).format(t);
  if (day(until) === day(now)) return time;
  const weekday = new Intl.DateTimeFormat("en-US", { weekday: "long", ...(timeZone === undefined ? {} : { timeZone }) }).format(until);
  return weekday + " " + time;
}

/// How long ago the last sync was.
export function syncedAgo(lastSyncAt: number | null, now: number): string {
  if (lastSyncAt === null) return "Not synced yet";
  const age = Math.max(0, now - lastSyncAt);
  if (age < MINUTE) return "Synced just now";
  if (age < HOUR) return "Synced " + Math.floor(age / MINUTE) + " min ago";
  if (age < DAY) return "Synced " + Math.floor(age / HOUR) + " hr ago";
  const days = Math.floor(age / DAY);
  return "Synced " + days + (days === 1 ? " day ago" : " days ago");
}

function movingPhase(moving: NonNullable<SyncStatus["moving"]>): string {
  switch (moving.phase) {
    case "waiting":
      return "Waiting for a connection";
    case "files":
      if (moving.total === undefined) return "Starting";
      return "Sending files " + count(moving.done ?? 0) + " of " + count(moving.total);
    case "rows":
    case "history":
      return "Sending notes" + (moving.total !== undefined ? " " + count(moving.done ?? 0) + " of " + count(moving.total) : "");
    case "checking":
      return "Checking";
    case "opening":
      return "Opening";
    default:
      return "Syncing";
  }
}

function mentionsDiscarded(problem: string | null): boolean {
  return problem !== null && /discard/i.test(problem);
}

/// The line's main words and kind: the first case that applies.
function main(s: SyncStatus, now: number, timeZone?: string): { text: string; kind: LineKind } {
  const n = s.pendingUp > 0 ? s.pendingUp : s.pendingCount;
  if (s.deviceFull !== false) return { text: n > 0 ? count(n) + " pending · Device full" : "Device full — free some space", kind: "other" };
  if (s.signedOut) return { text: n > 0 ? count(n) + " pending · Signed out" : "Signed out — sign in again", kind: "other" };
  if (s.moving !== null) {
    if (s.moving.problem !== undefined && s.moving.problem !== "") return { text: "Not moved to cloud", kind: "other" };
    const waiting = (s.moving.waiting ?? n) > 0 ? " · " + count(s.moving.waiting ?? n) + " waiting" : "";
    return { text: "Moving to cloud · " + movingPhase(s.moving) + waiting, kind: "moving" };
  }
  if (s.deviceOnly) {
    if (s.state === "failed") return { text: "Not saved", kind: "other" };
    if (s.state === "syncing" || s.state === "pending" || n > 0) return { text: "Saving", kind: "moving" };
    return { text: "Saved on this device", kind: "calm" };
  }
  if (s.uploadsWaiting !== null) return { text: (n > 0 ? count(n) + " pending · " : "") + "Sending resumes at " + resumeTime(s.uploadsWaiting.until, now, timeZone), kind: "owed" };
  const othersSyncing = s.background.some((b) => b.state === "syncing");
  if (s.state === "syncing" || s.personal.state === "syncing" || othersSyncing) return { text: "Syncing", kind: "moving" };
  const marksOffline = s.personal.state === "offline" && s.personal.pendingCount > 0;
  if (s.state === "offline" || marksOffline) return { text: n > 0 ? count(n) + " pending · Offline" : "Offline", kind: "other" };
  if (n > 0 || s.state === "pending") return { text: count(n) + " pending", kind: "owed" };
  if (s.state === "failed") return { text: mentionsDiscarded(s.problem) ? "Uncompleted edits discarded" : "Sync failed", kind: "other" };
  return { text: syncedAgo(s.lastSyncAt, now), kind: "calm" };
}

/// The status line of a shelf at a moment.
export function statusLine(s: SyncStatus, now: number, timeZone?: string): StatusLine {
  const { text, kind } = main(s, now, timeZone);
  let out = text;
  if (s.personal.state === "failed" && !s.signedOut) out += " · Bookmarks / Recent sync failed";
  const otherPending = s.background.reduce((sum, b) => sum + b.pendingCount, 0);
  if (otherPending > 0) out += " · " + count(otherPending) + " pending in other shelves";
  const otherFailed = s.background.filter((b) => b.state === "failed").length;
  if (otherFailed > 0 && !s.signedOut) out += " · Sync failed in " + count(otherFailed) + (otherFailed === 1 ? " other shelf" : " other shelves");
  if (s.uploads.waiting > 0) out += " · " + plural(s.uploads.waiting, "file waiting", "files waiting");
  if (s.notUploaded > 0) out += " · " + count(s.notUploaded) + " not uploaded";
  const recent = s.lastSyncAt !== null && now - s.lastSyncAt < MINUTE;
  const up = s.pendingUp > 0 ? s.pendingUp : recent ? s.lastUp : 0;
  const down = recent ? s.lastDown : 0;
  const traffic = [up > 0 ? count(up) + "↑" : "", down > 0 ? count(down) + "↓" : ""].filter((t) => t !== "").join(" ");
  return { text: out, kind, traffic };
}

export const DEVICE_FULL_COORDINATION =
  "This device has no room left to coordinate its open windows. Your changes are saved here, and syncing waits until there is room. Free some space on this device.";
export const DEVICE_FULL =
  "This device has no room left for your shelves, so the latest change was not saved here. Free some space on this device, then try again.";

/// The words of a full device, by its reason.
export function deviceFullWords(reason: string): string {
  return reason === "coordination" ? DEVICE_FULL_COORDINATION : DEVICE_FULL;
}

/// The line's tooltip.
export function statusTooltip(s: SyncStatus, now: number, timeZone?: string): string {
  if (s.moving?.problem !== undefined && s.moving.problem !== "") return s.moving.problem;
  if (s.deviceFull !== false) return deviceFullWords(s.deviceFull);
  if (s.signedOut) return "Your session ended. Changes are kept on this device and sync when you sign in again.";
  if (s.uploadsWaiting !== null) return "Waiting to sync: today's upload allowance is used. Sending resumes at " + resumeTime(s.uploadsWaiting.until, now, timeZone) + ".";
  if (s.state === "offline") {
    if (s.browserOffline) return "Offline — changes queue until you reconnect";
    return s.problem ?? "The server could not be reached — changes queue until it can be";
  }
  return s.problem ?? "Sync now";
}

/// How long a change of line kind waits before it shows: a quick exchange never flickers.
export function dampingMs(from: LineKind, to: LineKind): number {
  if (from === "moving" && (to === "calm" || to === "owed")) return 1_500;
  if (from === "calm" && to === "owed") return 1_000;
  return 0;
}

/// The line shown: the newest line once its kind has held long enough, else the one before.
/// Driven by the caller's clock (`at` is when the newest line first appeared).
export class DampedLine {
  private shown: StatusLine | undefined;
  private next: { line: StatusLine; since: number } | undefined;

  /// Takes the newest line at `now`; answers the line to show and, when a change waits, the
  /// time it will show at.
  take(line: StatusLine, now: number): { line: StatusLine; until?: number } {
    if (this.shown === undefined || line.kind === this.shown.kind) {
      this.shown = line;
      this.next = undefined;
      return { line };
    }
    const wait = dampingMs(this.shown.kind, line.kind);
    if (wait === 0) {
      this.shown = line;
      this.next = undefined;
      return { line };
    }
    if (this.next === undefined || this.next.line.kind !== line.kind) this.next = { line, since: now };
    else this.next.line = line;
    if (now - this.next.since >= wait) {
      this.shown = line;
      this.next = undefined;
      return { line };
    }
    return { line: this.shown, until: this.next.since + wait };
  }

  /// Shows "Syncing" at once (the person pressed the line).
  force(line: StatusLine): void {
    this.shown = line;
    this.next = undefined;
  }
}

// The status line, a row per branch and suffix with its exact words; the tooltip; the damping
// of line kinds on a clock the test drives.

import { describe, expect, test } from "vitest";
import { DampedLine, dampingMs, statusLine, statusTooltip, syncedAgo, type StatusLine } from "./line";
import type { SyncStatus } from "./types";

const NOW = Date.UTC(2026, 5, 10, 12, 0, 0);
const MIN = 60_000;

function status(over: Partial<SyncStatus> = {}): SyncStatus {
  return {
    state: "idle",
    problem: null,
    lastSyncAt: NOW - 10_000,
    pendingCount: 0,
    pendingUp: 0,
    lastUp: 0,
    lastDown: 0,
    personal: { pendingCount: 0, state: "idle", problem: null },
    background: [],
    uploads: { waiting: 0, failed: 0 },
    signedOut: false,
    moving: null,
    stoppedImports: [],
    storageFull: null,
    deviceFull: false,
    uploadsWaiting: null,
    deviceOnly: false,
    browserOffline: false,
    notUploaded: 0,
    ...over,
  };
}

describe("status line", () => {
  type Case = { name: string; s: Partial<SyncStatus>; text: string; kind?: string };
  const cases: Case[] = [
    { name: "device full with pending", s: { deviceFull: "other", pendingCount: 2 }, text: "2 pending · Device full" },
    { name: "device full", s: { deviceFull: "coordination" }, text: "Device full — free some space" },
    { name: "signed out with pending", s: { signedOut: true, pendingCount: 4 }, text: "4 pending · Signed out" },
    { name: "signed out", s: { signedOut: true }, text: "Signed out — sign in again" },
    { name: "moving, a problem", s: { moving: { phase: "files", problem: "no" } }, text: "Not moved to cloud" },
    { name: "moving, waiting", s: { moving: { phase: "waiting" } }, text: "Moving to cloud · Waiting for a connection", kind: "moving" },
    { name: "moving files with totals", s: { moving: { phase: "files", done: 3, total: 1200 } }, text: "Moving to cloud · Sending files 3 of 1,200" },
    { name: "moving files, no total", s: { moving: { phase: "files" } }, text: "Moving to cloud · Starting" },
    { name: "moving notes with pending", s: { moving: { phase: "rows", done: 1, total: 2 }, pendingCount: 5 }, text: "Moving to cloud · Sending notes 1 of 2 · 5 waiting" },
    { name: "moving, checking", s: { moving: { phase: "checking" } }, text: "Moving to cloud · Checking" },
    { name: "moving, opening", s: { moving: { phase: "opening" } }, text: "Moving to cloud · Opening" },
    { name: "moving, other", s: { moving: { phase: "x" } }, text: "Moving to cloud · Syncing" },
    { name: "device shelf saving", s: { deviceOnly: true, state: "pending", pendingCount: 1 }, text: "Saving", kind: "moving" },
    { name: "device shelf failed", s: { deviceOnly: true, state: "failed" }, text: "Not saved" },
    { name: "device shelf saved", s: { deviceOnly: true }, text: "Saved on this device", kind: "calm" },
    { name: "uploads waiting, today", s: { uploadsWaiting: { until: NOW + 2 * 3600_000 }, pendingCount: 2 }, text: "2 pending · Sending resumes at 2:00 PM" },
    { name: "uploads waiting, another day", s: { uploadsWaiting: { until: NOW + 24 * 3600_000 } }, text: "Sending resumes at Thursday 12:00 PM" },
    { name: "syncing", s: { state: "syncing" }, text: "Syncing", kind: "moving" },
    { name: "marks syncing", s: { personal: { pendingCount: 1, state: "syncing", problem: null } }, text: "Syncing" },
    { name: "another shelf syncing", s: { background: [{ shelfId: "B", pendingCount: 0, state: "syncing" }] }, text: "Syncing" },
    { name: "3 pending offline", s: { state: "offline", pendingCount: 3 }, text: "3 pending · Offline" },
    { name: "offline", s: { state: "offline" }, text: "Offline" },
    { name: "marks offline with pending marks", s: { personal: { pendingCount: 2, state: "offline", problem: null } }, text: "Offline" },
    { name: "pending, sent counted first", s: { state: "pending", pendingCount: 1234, pendingUp: 0 }, text: "1,234 pending", kind: "owed" },
    { name: "pending up", s: { state: "pending", pendingCount: 9, pendingUp: 2 }, text: "2 pending" },
    { name: "failed", s: { state: "failed", problem: "boom" }, text: "Sync failed" },
    { name: "failed with discarded edits", s: { state: "failed", problem: "Uncompleted edits were discarded" }, text: "Uncompleted edits discarded" },
    { name: "never synced", s: { lastSyncAt: null }, text: "Not synced yet" },
    { name: "just now", s: {}, text: "Synced just now", kind: "calm" },
    { name: "minutes", s: { lastSyncAt: NOW - 5 * MIN }, text: "Synced 5 min ago" },
    { name: "90 minutes", s: { lastSyncAt: NOW - 90 * MIN }, text: "Synced 1 hr ago" },
    { name: "26 hours", s: { lastSyncAt: NOW - 26 * 60 * MIN }, text: "Synced 1 day ago" },
    { name: "three days", s: { lastSyncAt: NOW - 3 * 24 * 60 * MIN }, text: "Synced 3 days ago" },
    { name: "marks failed", s: { personal: { pendingCount: 0, state: "failed", problem: "x" } }, text: "Synced just now · Bookmarks / Recent sync failed" },
    { name: "marks failed while signed out says nothing of it", s: { signedOut: true, personal: { pendingCount: 0, state: "failed", problem: "x" } }, text: "Signed out — sign in again" },
    { name: "pending in other shelves", s: { background: [{ shelfId: "B", pendingCount: 2, state: "pending" }, { shelfId: "C", pendingCount: 1, state: "pending" }] }, text: "Synced just now · 3 pending in other shelves" },
    { name: "failed in 1 other shelf", s: { background: [{ shelfId: "B", pendingCount: 0, state: "failed" }] }, text: "Synced just now · Sync failed in 1 other shelf" },
    {
      name: "failed in 2 other shelves",
      s: {
        background: [
          { shelfId: "B", pendingCount: 0, state: "failed" },
          { shelfId: "C", pendingCount: 0, state: "failed" },
        ],
      },
      text: "Synced just now · Sync failed in 2 other shelves",
    },
    { name: "files waiting", s: { uploads: { waiting: 1, failed: 0 } }, text: "Synced just now · 1 file waiting" },
    { name: "not uploaded", s: { uploads: { waiting: 2, failed: 0 }, notUploaded: 3 }, text: "Synced just now · 2 files waiting · 3 not uploaded" },
  ];
  test.each(cases)("$name: $text", ({ s, text, kind }) => {
    const line = statusLine(status(s), NOW, "UTC");
    expect(line.text).toBe(text);
    if (kind !== undefined) expect(line.kind).toBe(kind);
  });

  test("traffic: sent and received within a minute of the last sync", () => {
    expect(statusLine(status({ lastUp: 3, lastDown: 2 }), NOW).traffic).toBe("3↑ 2↓");
    expect(statusLine(status({ lastUp: 3, lastDown: 2, lastSyncAt: NOW - 2 * MIN }), NOW).traffic).toBe("");
    expect(statusLine(status({ pendingUp: 4, state: "pending", lastSyncAt: null }), NOW).traffic).toBe("4↑");
  });

  test("ages", () => {
    expect(syncedAgo(NOW - 59_999, NOW)).toBe("Synced just now");
    expect(syncedAgo(NOW - 60_000, NOW)).toBe("Synced 1 min ago");
    expect(syncedAgo(NOW + 5_000, NOW)).toBe("Synced just now");
  });
});

describe("tooltip", () => {
  test.each([
    [{ signedOut: true }, "Your session ended. Changes are kept on this device and sync when you sign in again."],
    [{ state: "offline" as const, browserOffline: true }, "Offline — changes queue until you reconnect"],
    [{ state: "offline" as const }, "The server could not be reached — changes queue until it can be"],
    [{ deviceFull: "coordination" }, "This device has no room left to coordinate its open windows. Your changes are saved here, and syncing waits until there is room. Free some space on this device."],
    [{ deviceFull: "quota" }, "This device has no room left for your shelves, so the latest change was not saved here. Free some space on this device, then try again."],
    [{ uploadsWaiting: { until: NOW + 3600_000 } }, "Waiting to sync: today's upload allowance is used. Sending resumes at 1:00 PM."],
    [{ state: "failed" as const, problem: "The server said no." }, "The server said no."],
    [{}, "Sync now"],
  ])("%j", (s, words) => {
    expect(statusTooltip(status(s), NOW, "UTC")).toBe(words);
  });
});

describe("damping", () => {
  const line = (kind: StatusLine["kind"], text: string = kind): StatusLine => ({ kind, text, traffic: "" });

  test("moving to calm waits 1,500 ms, calm to owed 1,000 ms, the rest at once", () => {
    expect(dampingMs("moving", "calm")).toBe(1_500);
    expect(dampingMs("moving", "owed")).toBe(1_500);
    expect(dampingMs("calm", "owed")).toBe(1_000);
    expect(dampingMs("owed", "moving")).toBe(0);
    expect(dampingMs("calm", "moving")).toBe(0);
  });

  test("a quick exchange never shows its calm moment; a lasting one does", () => {
    const d = new DampedLine();
    let t = 0;
    expect(d.take(line("calm", "Synced just now"), t).line.text).toBe("Synced just now");
    expect(d.take(line("moving", "Syncing"), (t += 10)).line.text).toBe("Syncing");
    // Calm for 1,000 ms, then moving again: "Syncing" holds throughout.
    expect(d.take(line("calm", "Synced just now"), (t += 10))).toEqual({ line: line("moving", "Syncing"), until: t + 1_500 });
    expect(d.take(line("calm", "Synced just now"), (t += 1_000)).line.text).toBe("Syncing");
    expect(d.take(line("moving", "Syncing"), (t += 10)).line.text).toBe("Syncing");
    // Calm that lasts shows after 1,500 ms.
    const from = (t += 10);
    expect(d.take(line("calm", "Synced just now"), from).line.text).toBe("Syncing");
    expect(d.take(line("calm", "Synced just now"), from + 1_499).line.text).toBe("Syncing");
    expect(d.take(line("calm", "Synced just now"), from + 1_500).line.text).toBe("Synced just now");
    // Pressing the line shows "Syncing" at once.
    d.force(line("moving", "Syncing"));
    expect(d.take(line("moving", "Syncing"), from + 1_501).line.text).toBe("Syncing");
  });
});

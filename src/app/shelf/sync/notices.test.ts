// Refusal words and the notices built from refused operations; the status record's state rule
// and its kept last sync time.

import { describe, expect, test } from "vitest";
import type { LeaderStatus } from "../../../lib/engine/leader/status";
import type { ApplicationRefusal, CacheRow, PendingRecord } from "../../../lib/shelfCache";
import type { KeyValueStore } from "../../../lib/ui/settings";
import { noticesOf } from "./notices";
import { refusalWords } from "./refusals";
import { raiseSyncedAt, readSyncedAt, stateOf, syncStatusOf } from "./status";

describe("refusal words", () => {
  test.each([
    ["stale", "It was changed, so it was kept."],
    ["stale:note", "It was changed, so it was kept."],
    ["branch", "What the folder holds was changed, so it was kept."],
    ["needs_trash", "It was not in the Trash."],
    ["no_grant", "This change was not allowed."],
    ["read_only", "This change was not allowed."],
    ["owner_only", "This change was not allowed."],
    ["destination_unavailable", "The destination was unavailable."],
    ["trashed", "It was in the Trash."],
    ["workspace_dependency_failed", "A change before it did not sync."],
    ["workspace_changed", "The item had changed."],
    ["changed", "The item had changed."],
    ["destination_gone", "The folder it would go to was in the Trash or deleted."],
    ["exists", "The item already existed."],
    ["not_serial", "The property was not an ID property."],
    ["serial_exhausted", "The ID property had no numbers left to give."],
    ["too_large", "The change was too large."],
    ["meta_too_large", "The note details were too large."],
    ["no_bytes", "The file's bytes were unavailable."],
    ["invalid_steps", "The action's steps could not be saved."],
    ["bad_args", "The change could not be read."],
    ["invalid", "The change could not be read."],
    ["unknown_mutation", "The change was not supported."],
    ["superseded", "A newer change was kept."],
    ["identity_reused", "The change's identity was already in use."],
    ["missing", "The item was unavailable."],
    ["loading", "The shelf was still loading."],
    ["deleted", "It, or the folder it was in, was deleted."],
    ["refused", "It did not sync."],
    ["rows_refused", "Some items did not change."],
    ["something_new", "It did not sync."],
    ["constructor", "It did not sync."],
    ["__proto__", "It did not sync."],
  ])("%s", (reason, words) => {
    expect(refusalWords(reason)).toBe(words);
  });

  test.each([
    ["stalled", "The server stopped working on it."],
    ["too_large", "It was too large for the server to finish."],
    ["overflow_invalid", "The server could not read a long note in it."],
    ["retries_exhausted", "The server tried it many times and could not finish it."],
    ["internal", "The server could not finish it."],
    ["anything", "The server could not finish it."],
    [undefined, "The server could not finish it."],
  ])("batch_failed caused by %s", (cause, words) => {
    expect(refusalWords("batch_failed", cause)).toBe(words);
  });
});

const S = "S1";
const rows: Record<string, CacheRow> = {
  "note:N1": Object.freeze({ id: "N1", rev: 1, title: "Plans for June" }),
  "folder:F1": Object.freeze({ id: "F1", rev: 1, name: "Trips" }),
};
const reader = { shelfId: S, row: (kind: string, id: string) => rows[kind + ":" + id] };

function refusal(over: Partial<ApplicationRefusal> & { operationId: string; command: string; rowRefusals?: unknown; cause?: string }): ApplicationRefusal {
  const { operationId, command, ...rest } = over;
  return { operation: { operationId, command, scope: { accountId: "u1" } }, mutationId: "d." + Math.random(), reason: "refused", effects: [], at: 1, ...rest } as ApplicationRefusal;
}

describe("notices", () => {
  test("a refused rename: its words, the note's title and link, a rename action", () => {
    const [notice] = noticesOf([refusal({ operationId: "op1", command: "notes.rename", reason: "no_grant", mutationId: "d.7", at: 50, effects: [{ subject: { kind: "note", id: "N1" } }] })], reader);
    expect(notice).toEqual({
      id: "operation:op1",
      at: 50,
      action: "Rename",
      outcome: "The change did not sync.",
      reason: "This change was not allowed.",
      reasons: [{ text: "This change was not allowed." }],
      items: [{ key: "note:N1", title: "Plans for June", href: "/s/S1/note/N1", actions: [{ kind: "rename", subject: { kind: "note", id: "N1" } }] }],
      mutationIds: ["d.7"],
      acceptanceIds: [],
      attachmentKeys: [],
    });
  });

  test("a refused folder creation offers the creation again, with its request and the change to dismiss", () => {
    const request = { id: "F9", parentId: "F1", name: "Plans" };
    const [notice] = noticesOf(
      [refusal({ operationId: "op3", command: "folders.create", reason: "no_grant", mutationId: "d.9", title: "Plans", folderCreation: request, effects: [{ subject: { kind: "folder", id: "F9" } }] })],
      reader,
    );
    expect(notice?.action).toBe("Create folder");
    expect(notice?.items).toEqual([{ key: "folder:F9", title: "Plans", actions: [{ kind: "folder-create", request, mutationIds: ["d.9"] }] }]);
  });

  test("two row refusals with the same words count 2 under one reason", () => {
    const [notice] = noticesOf(
      [refusal({ operationId: "op2", command: "records.move", reason: "rows_refused", rowRefusals: { stale: ["note:N1", "note:N2"], trashed: ["folder:F1"] } })],
      reader,
    );
    expect(notice?.outcome).toBe("3 items did not move");
    expect(notice?.reason).toBe("Several reasons.");
    expect(notice?.reasons).toEqual([
      { text: "It was changed, so it was kept.", count: 2 },
      { text: "It was in the Trash.", count: 1 },
    ]);
    expect(notice?.items.map((i) => [i.title, i.detail])).toEqual([
      ["Plans for June", "It was changed, so it was kept."],
      ["Untitled", "It was changed, so it was kept."],
      ["Trips", "It was in the Trash."],
    ]);
  });

  test("outcomes: deletions, one item, batch failures; newest attempt first, those without a time last", () => {
    const list = noticesOf(
      [
        refusal({ operationId: "a", command: "records.delete", rowRefusals: { stale: ["note:N1"] }, at: 10 }),
        refusal({ operationId: "b", command: "folders.setDetails", reason: "batch_failed", cause: "stalled", at: 30, effects: [{ subject: { kind: "folder", id: "F1" } }] }),
        refusal({ operationId: "c", command: "notes.setCheckbox", at: 0 }),
        refusal({ operationId: "d", command: "records.trash", rowRefusals: { needs_trash: ["note:N1"] }, at: 20 }),
      ],
      reader,
    );
    expect(list.map((n) => [n.id, n.action, n.outcome, n.reason])).toEqual([
      ["operation:b", "Change folder details", "The server could not finish it.", "The server stopped working on it."],
      ["operation:d", "Move to Trash", "1 item did not move", "It was not in the Trash."],
      ["operation:a", "Delete permanently", "1 item did not get deleted", "It was changed, so it was kept."],
      ["operation:c", "Change checkbox", "The change did not sync.", "It did not sync."],
    ]);
    expect(list[0]?.items[0]?.actions).toEqual([{ kind: "folder-details", id: "F1" }]);
  });

  test("file refusals are the files' own and leave the notices", () => {
    expect(noticesOf([refusal({ operationId: "f", command: "files.add", refusedFile: { id: "X", change: "bytes" } })], reader)).toEqual([]);
  });
});

describe("status record", () => {
  const pend = (over: Partial<PendingRecord>): PendingRecord => ({ id: "d.1", order: 1, name: "note.rename", args: {}, at: 1, ...over }) as PendingRecord;
  const leader = (over: Partial<LeaderStatus> = {}): LeaderStatus => ({ owed: 0, refused: 0, offline: false, retrying: false, held: false, ...over });

  test.each([
    ["catching up", leader({ catchingUp: true, offline: true }), [], false, "syncing"],
    ["the browser offline", leader(), [pend({})], true, "offline"],
    ["the leader offline", leader({ offline: true }), [], false, "offline"],
    ["a fault", leader({ fault: { n: 1, mids: [], at: 1 } }), [], false, "failed"],
    ["backing off", leader({ retrying: true }), [pend({})], false, "offline"],
    ["a sent change awaiting its commit", leader(), [pend({ submitted: true })], false, "syncing"],
    ["a waiting change", leader(), [pend({})], false, "pending"],
    ["a committed change", leader(), [pend({ submitted: true, committedSeq: 4 })], false, "idle"],
    ["nothing", undefined, [], false, "idle"],
  ] as const)("%s: %s", (_name, l, p, offline, state) => {
    expect(stateOf(l, p, offline)).toBe(state);
  });

  test("the last sync time is kept per shelf and only raised", () => {
    const map = new Map<string, string>();
    const store: KeyValueStore = { getItem: (k) => map.get(k) ?? null, setItem: (k, v) => void map.set(k, v) };
    expect(readSyncedAt(store, S)).toBeNull();
    expect(raiseSyncedAt(store, S, 100)).toBe(100);
    expect(raiseSyncedAt(store, S, 50)).toBe(100);
    expect(map.get("tg:syncedAt:S1")).toBe("100");
    map.set("tg:syncedAt:S1", "garbage");
    expect(readSyncedAt(store, S)).toBeNull();
    const status = syncStatusOf({
      shelfId: S,
      leader: leader({ syncedAt: 500, owed: 1 }),
      pending: [pend({ submitted: true }), pend({ id: "d.2" })],
      others: new Map([
        ["S2", leader({ owed: 3, syncedAt: 900 })],
        ["S3", leader({ fault: { n: 1, mids: [], at: 1 } })],
        ["S4", leader()],
        // The person's own shelf: their bookmarks and visits, told as "personal".
        ["USER#u1", leader({ owed: 2 })],
      ]),
      deviceOnly: false,
      signedOut: false,
      browserOffline: false,
      notUploaded: 0,
      deviceFull: false,
      store,
    });
    expect(status).toMatchObject({ state: "syncing", pendingCount: 2, pendingUp: 1, lastSyncAt: 900 });
    expect(status.background).toEqual([
      { shelfId: "S2", pendingCount: 3, state: "pending" },
      { shelfId: "S3", pendingCount: 0, state: "failed" },
    ]);
    expect(status.personal).toEqual({ pendingCount: 2, state: "pending", problem: null });
  });
});

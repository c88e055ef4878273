// The local commit over a real device engine running the notes app, bound to the shelf cache, on
// the memory disk and on the IndexedDB disk under fake-indexeddb.

import "fake-indexeddb/auto";
import { forceCloseDatabase, IDBFactory } from "fake-indexeddb";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { MemoryDevice } from "../../../shared/src/engine/disk/memory";
import { faultyIdb } from "../engine/idb/idbTestbed.test-support";
import { IdbDisks } from "../engine/idb/idbDisks";
import type { DeviceEngine } from "../../../shared/src/engine/device";
import { signIn } from "../authScope";
import { shelfCacheBridge, shelfCaches } from "../shelfCache";

const settleShelves = (shelfId: string): Promise<void> => shelfCacheBridge.settle(shelfId);
const cacheRow = (shelfId: string, kind: string, id: string) => shelfCaches.row(kind, id, shelfId);
const liveCacheRows = (shelfId: string, kind: string) => shelfCaches.live(kind, shelfId);
const pendingOf = (shelfId: string) => shelfCaches.pending(shelfId);
import {
  APPLICATION_OWNERSHIP,
  commitLocal,
  commitLocalMany,
  commitLocalPlanned,
  configureLocalCommit,
  endEditorSitting,
  HELD_COMMIT,
  HELD_MERGE,
  LIBRARY_ACCEPTANCE,
  onAccessRefused,
  replicaSettled,
  REVERSAL_OWNERSHIP,
  UPLOAD_WITHDRAWAL,
  withReplica,
  type ManyOptions,
  type OperationRecord,
  type SubmittedMutation,
} from "./index";
import { openTestShelf, signInAs, type TestShelf } from "./shelf.test-support";

let shelfN = 0;
let shelf: TestShelf;
let S: string;

const op = (over: Partial<OperationRecord> = {}): OperationRecord => ({ operationId: "op1", command: "folders.create", scope: { accountId: "u1", shelfId: S, generation: 0 }, ...over });
const folder = (n: number, parentId: string | null = null): SubmittedMutation => ({ name: "folder.create", args: { id: "0000000000000000000000F" + String(n).padStart(3, "0"), parentId, name: "Folder " + n } });
const NOTE = "0000000000000000000000N001";

/** Everything the device holds, as text: what "nothing was written" compares. */
function diskOf(engine: DeviceEngine): string {
  return JSON.stringify({ pending: engine.pending(), refused: engine.refused(), rows: engine.ackedRows(), meta: engine.meta });
}

describe.each(["memory", "indexeddb"] as const)("on the %s disk", (disk) => {
  let failNextWrite: () => void;

  beforeEach(async () => {
    configureLocalCommit({});
    S = "LC" + ++shelfN;
    if (disk === "memory") {
      shelf = await openTestShelf(S);
      failNextWrite = () => shelf.device.failNextWrite(new DOMException("no room", "QuotaExceededError"));
    } else {
      const device = new MemoryDevice();
      const faulty = faultyIdb(new IDBFactory(), (db) => forceCloseDatabase(db as never));
      const opened = await new IdbDisks({ factory: faulty.factory, channel: undefined, now: () => device.now() }).open(S);
      shelf = await openTestShelf(S, { device, disk: opened });
      failNextWrite = () => faulty.arm("full");
    }
  });
  afterEach(() => shelf.detach());

  describe("misuse of the options throws before anything is written", () => {
    const rename = { name: "note.rename", args: { id: NOTE, title: "x" } };
    const cases: { name: string; options: () => ManyOptions; mutations?: SubmittedMutation[]; error: string }[] = [
      { name: "a reversal that is not local-atomic", options: () => ({ recordReversal: { operation: op() }, onWorkspaceApplied: () => undefined }), error: REVERSAL_OWNERSHIP },
      { name: "a reversal of another shelf", options: () => ({ recordReversal: { operation: op({ scope: { accountId: "u1", shelfId: "other", generation: 0 } }) }, localAtomic: true, onWorkspaceApplied: () => undefined }), error: REVERSAL_OWNERSHIP },
      { name: "a reversal of another account", options: () => ({ recordReversal: { operation: op({ scope: { accountId: "u2", shelfId: S, generation: 0 } }) }, localAtomic: true, onWorkspaceApplied: () => undefined }), error: REVERSAL_OWNERSHIP },
      { name: "a reversal with a cause", options: () => ({ recordReversal: { operation: op() }, localAtomic: true, onWorkspaceApplied: () => undefined }), mutations: [{ ...rename, cause: "run" }], error: REVERSAL_OWNERSHIP },
      { name: "an application without the workspace", options: () => ({ application: { operation: op() } }), error: APPLICATION_OWNERSHIP },
      { name: "an editor application with the workspace", options: () => ({ application: { operation: op({ sessionId: "E" }) }, workspace: true }), error: APPLICATION_OWNERSHIP },
      { name: "an application of another shelf", options: () => ({ application: { operation: op({ scope: { accountId: "u1", shelfId: "other", generation: 0 } }) }, workspace: true }), error: APPLICATION_OWNERSHIP },
      { name: "an application with its own step taker", options: () => ({ application: { operation: op() }, workspace: true, onWorkspaceApplied: () => undefined }), error: APPLICATION_OWNERSHIP },
      { name: "a held atomic commit", options: () => ({ held: true, atomic: true, mirrorBase: {} }), mutations: [{ name: "file.create", args: {} }], error: HELD_COMMIT },
      { name: "a held commit of notes", options: () => ({ held: true, mirrorBase: {} }), error: HELD_COMMIT },
      { name: "a library acceptance of another command", options: () => ({ application: { operation: op(), groupLibraryDefinitions: {} }, workspace: true, localAtomic: true }), error: LIBRARY_ACCEPTANCE },
      { name: "held notes released without local atomicity", options: () => ({ releaseHeldNotes: [] }), error: HELD_MERGE },
      { name: "held notes released by a rename", options: () => ({ releaseHeldNotes: [], localAtomic: true, application: { operation: op({ command: "notes.rename" }) }, workspace: true }), error: HELD_MERGE },
      { name: "an upload withdrawal outside a trash", options: () => ({ uploadChanges: { changes: [] }, localAtomic: true }), error: UPLOAD_WITHDRAWAL },
      { name: "an upload withdrawal releasing held notes", options: () => ({ uploadChanges: { changes: [] }, localAtomic: true, releaseHeldNotes: [], application: { operation: op({ command: "records.trash" }) }, workspace: true }), error: HELD_MERGE },
    ];
    test.each(cases)("$name: $error", async ({ options, mutations, error }) => {
      const before = diskOf(shelf.engine);
      await expect(commitLocalMany(mutations ?? [rename], S, options())).rejects.toThrow(error);
      expect(diskOf(shelf.engine)).toBe(before);
    });

    test("a shelf with no open device has nothing to write to", async () => {
      const before = diskOf(shelf.engine);
      await expect(commitLocalMany([folder(1)], "nowhere")).rejects.toThrow("shelf nowhere is not on this device: there is nothing to write it to");
      await expect(commitLocal("folder.create", folder(1).args, { shelfId: "nowhere" })).rejects.toThrow("shelf nowhere is not on this device: there is nothing to write it to");
      expect(diskOf(shelf.engine)).toBe(before);
    });
  });

  describe("atomic plans and door groups", () => {
    test("90 changes land as one group that lands whole", async () => {
      const r = await commitLocalMany(Array.from({ length: 90 }, (_, i) => folder(i)), S, { atomic: true });
      expect(r.refused).toEqual([]);
      expect(r.applied).toHaveLength(90);
      const groups = new Set(shelf.engine.pending().map((p) => p.atomic?.id));
      expect(groups.size).toBe(1);
      expect(r.applied.every((p) => p.groupKind === "whole" && (p.group as { of?: number } | undefined)?.of === 90)).toBe(true);
    });

    test("91 changes without a split are refused too_large and nothing is written", async () => {
      const before = diskOf(shelf.engine);
      const r = await commitLocalMany(Array.from({ length: 91 }, (_, i) => folder(i)), S, { atomic: true });
      expect(r.applied).toEqual([]);
      expect(r.refused).toHaveLength(91);
      expect(new Set(r.refused.map((x) => x.reason))).toEqual(new Set(["too_large"]));
      expect(diskOf(shelf.engine)).toBe(before);
    });

    test("91 changes split at the door are written in parts that land apart", async () => {
      const r = await commitLocalMany(Array.from({ length: 91 }, (_, i) => folder(i)), S, { atomic: true, splitAtDoor: true });
      expect(r.refused).toEqual([]);
      expect(r.applied).toHaveLength(91);
      const parts = new Map<string | undefined, number>();
      for (const p of shelf.engine.pending()) parts.set(p.atomic?.id, (parts.get(p.atomic?.id) ?? 0) + 1);
      // The second part has one member: it lands alone.
      expect([...parts.values()].sort((a, b) => a - b)).toEqual([1, 90]);
      expect(r.applied.every((p) => p.groupKind === "apart")).toBe(true);
    });

    test("a local-atomic plan with one change that would touch nothing is refused whole", async () => {
      await commitLocalMany([{ name: "note.create", args: { id: NOTE, folderId: null, title: "A", content: "" } }], S);
      const before = diskOf(shelf.engine);
      const r = await commitLocalMany([folder(1), { name: "note.rename", args: { id: NOTE, title: "A" } }], S, { localAtomic: true });
      expect(r).toEqual({ applied: [], refused: [{ index: 1, reason: "empty" }] });
      expect(diskOf(shelf.engine)).toBe(before);
    });

    test("an atomic group refused at the press refuses its member with the reason and leaves nothing kept", async () => {
      const r = await commitLocalMany([folder(1), { name: "folder.create", args: { id: "0000000000000000000000F002", parentId: "0000000000000000000000F009", name: "x" } }], S, { atomic: true });
      expect(r.applied).toEqual([]);
      expect(r.refused.length).toBeGreaterThan(0);
      expect(shelf.engine.refused()).toEqual([]);
      expect(shelf.engine.pending()).toEqual([]);
    });

    test("an unknown name refuses an atomic plan before anything runs", async () => {
      const r = await commitLocalMany([folder(1), { name: "no.such", args: {} }], S, { localAtomic: true });
      expect(r.applied).toEqual([]);
      expect(r.refused).toEqual([{ index: 1, reason: "unknown_mutation" }]);
    });
  });

  describe("lone changes", () => {
    test("a save refused text_moved refuses every later change and runs none of them", async () => {
      await commitLocalMany([{ name: "note.create", args: { id: NOTE, folderId: null, title: "A", content: "one" } }], S);
      const before = diskOf(shelf.engine);
      const r = await commitLocalMany([{ name: "note.edit", args: { id: NOTE, content: "two", over: "not what the editor saw" } }, folder(1), folder(2)], S);
      expect(r.applied).toEqual([]);
      expect(r.refused).toEqual([0, 1, 2].map((index) => ({ index, reason: "text_moved" })));
      expect(diskOf(shelf.engine)).toBe(before);
    });

    test("a refusal at the press is answered and dismissed from the device's refused store", async () => {
      const r = await commitLocalMany([{ name: "folder.create", args: { id: "0000000000000000000000F002", parentId: "0000000000000000000000F009", name: "x" } }, folder(1)], S);
      expect(r.refused).toHaveLength(1);
      expect(r.applied.map((p) => p.name)).toEqual(["folder.create"]);
      expect(shelf.engine.refused()).toEqual([]);
    });

    test("single commits answer applied, empty or refused", async () => {
      expect(await commitLocal("no.such", {}, { shelfId: S })).toEqual({ kind: "refused", reason: "unknown_mutation" });
      const made = await commitLocal("note.create", { id: NOTE, folderId: null, title: "A", content: "x" }, { shelfId: S });
      expect(made.kind).toBe("applied");
      expect(await commitLocal("note.rename", { id: NOTE, title: "A" }, { shelfId: S })).toEqual({ kind: "empty" });
      const edit = await commitLocal("note.edit", { id: NOTE, content: "y" }, { shelfId: S });
      expect(edit.kind === "applied" && edit.pending.name).toBe("note.edit");
      expect(await shelf.engine.text("note", NOTE, "body")).toBe("y");
    });

    test("a save with no words on the device is refused body_unavailable", async () => {
      expect(await commitLocalMany([{ name: "note.edit", args: { id: "0000000000000000000000N999", content: "x" } }], S)).toEqual({ applied: [], refused: [{ index: 0, reason: "body_unavailable" }] });
    });
  });

  describe("planned commits", () => {
    test("a plan refused needs_base plans again; an identical plan answers without another run", async () => {
      let plans = 0;
      let runs = 0;
      const r = await commitLocalPlanned(
        () => {
          plans++;
          return { mutations: [folder(1)] };
        },
        S,
        {
          validate: () => {
            runs++;
            return "needs_base";
          },
        },
      );
      expect(r.refused).toEqual([{ index: 0, reason: "needs_base" }]);
      expect([plans, runs]).toEqual([2, 1]);
    });

    test("a plan that comes back different runs again, at most 8 times", async () => {
      let plans = 0;
      let runs = 0;
      const r = await commitLocalPlanned(() => ({ mutations: [folder(++plans)] }), S, { validate: () => (++runs < 3 ? "text_moved" : undefined) });
      expect(r.applied.map((p) => p.args.id)).toEqual([folder(3).args.id]);
      let forever = 0;
      await commitLocalPlanned(() => ({ mutations: [folder(++plans)] }), S, {
        validate: () => {
          forever++;
          return "needs_base";
        },
      });
      expect(forever).toBe(8);
    });
  });

  describe("standing and access", () => {
    test("a reader's commits are refused read_only, logged and told", async () => {
      configureLocalCommit({ roleOf: () => ({ role: "reader", grants: { "": "none" } }) });
      const told: string[] = [];
      const stop = onAccessRefused((shelfId, reason) => told.push(shelfId + " " + reason));
      const log = vi.spyOn(console, "info").mockImplementation(() => undefined);
      const before = diskOf(shelf.engine);
      expect(await commitLocalMany([folder(1), folder(2)], S)).toEqual({ applied: [], refused: [{ index: 0, reason: "read_only" }, { index: 1, reason: "read_only" }] });
      expect(await commitLocal("folder.create", folder(3).args, { shelfId: S })).toEqual({ kind: "refused", reason: "read_only" });
      expect(told).toEqual([S + " read_only", S + " read_only"]);
      expect(log.mock.calls[0]?.[0]).toBe("[access] refused on a shelf shared to read:");
      expect(diskOf(shelf.engine)).toBe(before);
      log.mockRestore();
      stop();
    });

    test("the device follows the person's standing before a run", async () => {
      configureLocalCommit({ roleOf: () => ({ role: "reader", grants: { "": "content" } }) });
      const r = await commitLocalMany([folder(1)], S);
      expect(shelf.engine.actorNow).toEqual({ uid: "u1", role: "reader", grants: { "": "content" } });
      expect(r.refused).toEqual([{ index: 0, reason: "no_grant" }]);
    });
  });

  describe("what an applied commit leaves", () => {
    test("new free-form properties register their types as one generated change", async () => {
      const r = await commitLocalMany([{ name: "note.create", args: { id: NOTE, folderId: null, title: "A", content: "", properties: { due: { start: "2026-02-01" }, site: "https://example.org", tags: ["a", "b"] } } }], S);
      expect(r.applied.map((p) => p.name)).toEqual(["note.create", "settings.propertyTypes"]);
      expect(r.applied[1]?.generated).toBe(true);
      await settleShelves(S);
      expect(cacheRow(S, "settings", "shelf")?.propertyTypes).toEqual({ due: { type: "date" }, site: { type: "url" }, tags: { type: "multiselect", options: ["a", "b"] } });
      // Known names are not registered again.
      const again = await commitLocalMany([{ name: "note.setProperties", args: { id: NOTE, sets: { due: { start: "2026-03-01" } } } }], S);
      expect(again.applied.map((p) => p.name)).toEqual(["note.setProperties"]);
    });

    test("an editor session's saves carry their sitting's start and local notes", async () => {
      await commitLocalMany([{ name: "note.create", args: { id: NOTE, folderId: null, title: "A", content: "x" } }], S);
      const application = { operation: op({ sessionId: "E1", command: "workspace.saveOpenNote" }), historyPolicy: "editor" as const };
      const a = await commitLocalMany([{ name: "note.edit", args: { id: NOTE, content: "xy" } }], S, { application });
      const b = await commitLocalMany([{ name: "note.edit", args: { id: NOTE, content: "xyz" } }], S, { application });
      expect(a.applied[0]?.sessionStart).toBeTypeOf("number");
      expect(b.applied[0]?.sessionStart).toBe(a.applied[0]?.sessionStart);
      expect(b.applied[0]?.acceptedContent).toBe("xyz");
      // Saves of one sitting join one change.
      expect(shelf.engine.pending().filter((p) => p.text !== undefined)).toHaveLength(1);
      expect(await endEditorSitting(S, "E1")).toBe(true);
    });

    test("the cache shows none of a commit until it ends, then all of it", async () => {
      const seen: number[] = [];
      const stop = shelfCaches.subscribe(S, () => seen.push(liveCacheRows(S, "folder").length));
      await commitLocalMany([folder(1), folder(2), folder(3)], S);
      await settleShelves(S);
      expect(seen.every((n) => n === 0 || n === 3)).toBe(true);
      expect(pendingOf(S)).toHaveLength(3);
      stop();
    });
  });

  describe("faults", () => {
    test("a change of account while a task waits fails it before it runs", async () => {
      let open!: () => void;
      const gate = withReplica(() => new Promise<void>((resolve) => (open = resolve)));
      const waiting = commitLocalMany([folder(1)], S);
      await Promise.resolve();
      const before = diskOf(shelf.engine);
      signIn("u2", S);
      open();
      await gate;
      await expect(waiting).rejects.toThrow("The signed-in account changed during this operation.");
      expect(diskOf(shelf.engine)).toBe(before);
      signInAs("u1", S);
    });

    test("a group whose disk write is refused for room fails, and the cache shows none of it", async () => {
      failNextWrite();
      await expect(commitLocalMany([folder(1), folder(2)], S, { atomic: true })).rejects.toThrow();
      await replicaSettled();
      expect(liveCacheRows(S, "folder")).toEqual([]);
      expect(shelf.engine.pending()).toEqual([]);
    });
  });
});

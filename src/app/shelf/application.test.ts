// The shelf facade over a real device engine running the notes app, bound to the shelf cache,
// on the memory disk and on the IndexedDB disk under fake-indexeddb.

import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, describe, expect, test } from "vitest";
import { MemoryDevice } from "../../../shared/src/engine/disk/memory";
import { signIn, signOut } from "../../lib/authScope";
import { IdbDisks } from "../../lib/engine/idb/idbDisks";
import { commitLocalMany, configureLocalCommit, withReplica } from "../../lib/localCommit";
import { openTestShelf, signInAs, type TestShelf } from "../../lib/localCommit/shelf.test-support";
import { shelfCacheBridge, shelfCaches } from "../../lib/shelfCache";
import { createShelfApplication, PREVIEW_FOLDER_ID, UNKNOWN_QUERY, type CommandResult, type ShelfApplication, type SurfaceModule } from "./index";

const F1 = "0000000000000000000000F001";
const L1 = "0000000000000000000000L001";
const V1 = "0000000000000000000000V001";
const V2 = "0000000000000000000000V002";
const N1 = "0000000000000000000000N001";
const N2 = "0000000000000000000000N002";
const R1 = "0000000000000000000000R001";

let n = 0;
let open: TestShelf | undefined;
afterEach(() => {
  open?.detach();
  open = undefined;
  configureLocalCommit({});
});

type DiskKind = "memory" | "indexeddb";

/** A shelf with a folder, a library with a table and a board view, two notes and a filter. */
async function fixture(disk: DiskKind = "memory"): Promise<{ app: ShelfApplication; shelf: TestShelf; S: string }> {
  const S = "FA" + ++n;
  const device = new MemoryDevice();
  const opened = disk === "memory" ? undefined : await new IdbDisks({ factory: new IDBFactory(), channel: undefined, now: () => device.now() }).open(S);
  const shelf = await openTestShelf(S, opened === undefined ? { device } : { device, disk: opened });
  open = shelf;
  const r = await commitLocalMany(
    [
      { name: "folder.create", args: { id: F1, parentId: null, name: "Trips" } },
      { name: "folder.create", args: { id: L1, parentId: null, name: "Tasks", library: JSON.stringify({ properties: { "p-done-01": { type: "checkbox", name: "Done" } } }) } },
      { name: "view.create", args: { id: V1, libraryId: L1, type: "table", name: "Table", rank: 0 } },
      { name: "view.create", args: { id: V2, libraryId: L1, type: "board", name: "Board", rank: 1 } },
      { name: "note.create", args: { id: N1, folderId: F1, title: "Alpha", content: "alpha words" } },
      { name: "note.create", args: { id: N2, folderId: L1, libraryId: L1, title: "Task", content: "", properties: { "p-done-01": false } } },
      { name: "filter.create", args: { id: R1, name: "Open", rules: "[]", rank: 0 } },
    ],
    S,
  );
  expect(r.refused).toEqual([]);
  await shelfCacheBridge.settle(S);
  return { app: createShelfApplication(S), shelf, S };
}

const row = (S: string, kind: string, id: string) => shelfCaches.row(kind, id, S);

async function run(app: ShelfApplication, command: string, args: unknown): Promise<CommandResult> {
  const out = await app.execute(command, args);
  await shelfCacheBridge.settle(app.scope.shelfId);
  return out;
}

describe.each(["memory", "indexeddb"] as const)("commands on the %s disk", (disk) => {
  type Case = { name: string; command: string; args: unknown; status: string; reason?: string; check?: (S: string) => void };
  const cases: Case[] = [
    { name: "a folder is created", command: "folders.create", args: { parentId: F1, name: "Day 1" }, status: "locally-accepted", check: (S) => expect(shelfCaches.live("folder", S).some((f) => f.name === "Day 1" && f.parentId === F1)).toBe(true) },
    { name: "a folder in a missing parent", command: "folders.create", args: { parentId: "0000000000000000000000F999", name: "x" }, status: "rejected", reason: "missing_parent" },
    { name: "a reserved name at the root", command: "folders.create", args: { parentId: null, name: "Templates" }, status: "rejected", reason: "reserved_name" },
    { name: "a folder renamed", command: "folders.setDetails", args: { folderId: F1, name: "Journeys", icon: "plane" }, status: "locally-accepted", check: (S) => expect(row(S, "folder", F1)).toMatchObject({ name: "Journeys", icon: "plane" }) },
    { name: "a folder given its own name", command: "folders.setDetails", args: { folderId: F1, name: " Trips " }, status: "no-op", reason: "unchanged" },
    { name: "a missing folder", command: "folders.setDetails", args: { folderId: "0000000000000000000000F999", name: "x" }, status: "no-op", reason: "missing" },
    { name: "a note renamed", command: "notes.rename", args: { noteId: N1, title: "Beta" }, status: "locally-accepted", check: (S) => expect(row(S, "note", N1)?.title).toBe("Beta") },
    { name: "a title equal after normalisation", command: "notes.rename", args: { noteId: N1, title: "  Alpha " }, status: "no-op", reason: "unchanged" },
    { name: "a missing note", command: "notes.rename", args: { noteId: "0000000000000000000000N999", title: "x" }, status: "no-op", reason: "missing" },
    { name: "a missing file", command: "files.rename", args: { fileId: "0000000000000000000000X999", title: "x" }, status: "no-op", reason: "missing" },
    { name: "a checkbox set", command: "notes.setCheckbox", args: { noteId: N2, libraryId: L1, propertyId: "p-done-01", value: true }, status: "locally-accepted", check: (S) => expect((row(S, "note", N2)?.properties as Record<string, unknown>)["p-done-01"]).toBe(true) },
    { name: "a checkbox toggled", command: "notes.setCheckbox", args: { noteId: N2, libraryId: L1, propertyId: "p-done-01", value: "toggle" }, status: "locally-accepted", check: (S) => expect((row(S, "note", N2)?.properties as Record<string, unknown>)["p-done-01"]).toBe(true) },
    { name: "a checkbox given its value", command: "notes.setCheckbox", args: { noteId: N2, libraryId: L1, propertyId: "p-done-01", value: false }, status: "no-op", reason: "unchanged" },
    { name: "an alias created", command: "notes.createAlias", args: { folderId: F1, targetId: N1 }, status: "locally-accepted", check: (S) => expect(shelfCaches.live("note", S).some((x) => x.aliasOf === N1 && x.title === "Alpha")).toBe(true) },
    { name: "an alias of a missing note", command: "notes.createAlias", args: { folderId: F1, targetId: "0000000000000000000000N999" }, status: "rejected", reason: "missing_target" },
    { name: "a note to link to", command: "notes.createToLink", args: { title: "   " }, status: "locally-accepted", check: (S) => expect(shelfCaches.live("note", S).some((x) => x.title === "Untitled" && (x.folderId ?? null) === null)).toBe(true) },
    { name: "headings collapsed", command: "notes.setOutlineCollapse", args: { noteId: N1, lines: [9, 3, 3] }, status: "locally-accepted", check: (S) => expect(row(S, "note", N1)?.meta).toEqual({ collapsedLines: [3, 9] }) },
    { name: "a view renamed with an icon", command: "views.setDetails", args: { viewId: V1, name: "Grid", icon: "table" }, status: "locally-accepted", check: (S) => expect(row(S, "view", V1)).toMatchObject({ name: "Grid", config: JSON.stringify({ icon: "table" }) }) },
    { name: "a missing view's details", command: "views.setDetails", args: { viewId: "0000000000000000000000V999", name: "x" }, status: "no-op", reason: "missing" },
    { name: "views reordered", command: "views.reorder", args: { libraryId: L1, viewIds: [V2, V1] }, status: "locally-accepted", check: (S) => expect([row(S, "view", V2)?.rank, row(S, "view", V1)?.rank]).toEqual([0, 1]) },
    { name: "views in their order", command: "views.reorder", args: { libraryId: L1, viewIds: [V1, V2] }, status: "no-op", reason: "unchanged" },
    { name: "views that changed", command: "views.reorder", args: { libraryId: L1, viewIds: [V1] }, status: "rejected", reason: "views_changed" },
    { name: "views of a folder that is no library", command: "views.reorder", args: { libraryId: F1, viewIds: [V1] }, status: "rejected", reason: "library_unavailable" },
    { name: "a view copied", command: "views.copy", args: { viewId: V1 }, status: "locally-accepted", check: (S) => expect(shelfCaches.live("view", S).find((v) => v.name === "Table 2")?.rank).toBe(0.5) },
    { name: "a missing view copied", command: "views.copy", args: { viewId: "0000000000000000000000V999" }, status: "rejected", reason: "view_unavailable" },
    { name: "the only table view deleted", command: "views.delete", args: { viewId: V1 }, status: "rejected", reason: "last_table" },
    { name: "a board deleted", command: "views.delete", args: { viewId: V2 }, status: "locally-accepted", check: (S) => expect(shelfCaches.live("view", S).map((v) => v.id)).toEqual([V1]) },
    { name: "a filter saved", command: "filters.create", args: { name: " ", rules: [{ property: "done" }] }, status: "locally-accepted", check: (S) => expect(shelfCaches.live("filter", S).find((f) => f.id !== R1)).toMatchObject({ name: "Untitled filter", rank: 1, rules: '[{"property":"done"}]' }) },
    { name: "a filter changed", command: "filters.update", args: { filterId: R1, name: "Done", icon: "check" }, status: "locally-accepted", check: (S) => expect(row(S, "filter", R1)).toMatchObject({ name: "Done", icon: "check" }) },
    { name: "a filter given a blank name", command: "filters.update", args: { filterId: R1, name: "  " }, status: "no-op", reason: "unchanged" },
    { name: "a filter deleted", command: "filters.delete", args: { filterId: R1 }, status: "locally-accepted", check: (S) => expect(shelfCaches.live("filter", S)).toEqual([]) },
    { name: "a missing filter deleted", command: "filters.delete", args: { filterId: "0000000000000000000000R999" }, status: "no-op", reason: "missing" },
  ];
  test.each(cases)("$command: $name", async ({ command, args, status, reason, check }) => {
    const { app, S } = await fixture(disk);
    const out = await run(app, command, args);
    expect(out.status).toBe(status);
    if (reason !== undefined) expect((out as { reason?: string }).reason).toBe(reason);
    expect(out.command).toBe(command);
    expect(Object.isFrozen(out)).toBe(true);
    if (status === "locally-accepted") {
      const accepted = out as { mutationIds: string[]; effects: { mutationId?: string }[] };
      expect(accepted.mutationIds.length).toBeGreaterThan(0);
      expect(accepted.effects.every((e) => accepted.mutationIds.includes(e.mutationId ?? ""))).toBe(true);
      // Each accepted change carries its operation and effects on the device.
      const pending = shelfCaches.pending(S).filter((p) => accepted.mutationIds.includes(p.id));
      expect(pending.every((p) => (p.application as { operation: { operationId: string } }).operation.operationId === out.operationId)).toBe(true);
    }
    check?.(S);
  });
});

describe("arguments", () => {
  test.each([
    ["constructor", {}],
    ["__proto__", {}],
    ["toString", {}],
    ["no.such", {}],
    ["notes.rename", { noteId: "", title: "x" }],
    ["notes.rename", { noteId: N1 }],
    ["notes.rename", null],
    ["folders.create", { parentId: 3, name: "x" }],
    ["views.reorder", { libraryId: L1, viewIds: [V1, V1] }],
    ["views.reorder", { libraryId: L1, viewIds: [] }],
    ["notes.setCheckbox", { noteId: N2, libraryId: L1, propertyId: "p-done-01", value: "yes" }],
    ["notes.setOutlineCollapse", { noteId: N1, lines: [-1] }],
    ["filters.create", { name: "x", rules: [1] }],
    ["views.create", { libraryId: L1, type: "table" }],
  ])("%s with %j is rejected bad_args, nothing planned", async (command, args) => {
    const { app, shelf } = await fixture();
    const before = JSON.stringify(shelf.engine.pending());
    const out = await app.execute(command, args);
    expect(out).toMatchObject({ status: "rejected", reason: "bad_args" });
    expect(JSON.stringify(shelf.engine.pending())).toBe(before);
  });

  test("an unknown query name throws; its names are looked up by own member", async () => {
    const { app } = await fixture();
    for (const name of ["hasOwnProperty", "__proto__", "nope"]) expect(() => app.query(name)).toThrow(UNKNOWN_QUERY);
    expect(() => app.observe("constructor")).toThrow(UNKNOWN_QUERY);
  });
});

/** A module whose one command runs the given handler. */
function moduleOf(handler: NonNullable<SurfaceModule["commands"]>[string]): SurfaceModule {
  return { commands: { "test.run": handler }, notices: { "test.run": "Test" } };
}

describe("settling an operation", () => {
  const rename = (title: string) => ({ name: "note.rename", subject: { kind: "note", id: N1 }, args: { id: N1, title } });
  type Case = { name: string; handler: NonNullable<SurfaceModule["commands"]>[string]; cancel?: boolean; stale?: boolean; expect: Record<string, unknown>; failed?: string };
  const cases: Case[] = [
    { name: "no answer counts as unchanged", handler: async () => undefined, expect: { status: "no-op", reason: "unchanged" } },
    { name: "a handler's no-op stands", handler: async () => ({ status: "no-op", reason: "opened" }), expect: { status: "no-op", reason: "opened" } },
    { name: "a rejection with nothing accepted stands", handler: async () => ({ status: "rejected", reason: "closed" }), expect: { status: "rejected", reason: "closed" } },
    {
      name: "a rejection after an accepted commit is partly accepted",
      handler: async (ctx, _a, ports) => {
        await ports.commitRecords(ctx, () => ({ writes: [rename("One")], refusals: [] }));
        return { status: "rejected", reason: "later" };
      },
      expect: { status: "partially-accepted", refusals: [{ subjectId: "", reason: "later" }] },
    },
    {
      name: "an accepted commit then a refused one is partly accepted",
      handler: async (ctx, _a, ports) => {
        await ports.commitRecords(ctx, () => ({ writes: [rename("One")], refusals: [] }));
        return ports.commitRecords(ctx, () => ({ writes: [{ name: "folder.create", subject: { kind: "folder", id: "x" }, args: { id: "0000000000000000000000F002", parentId: "0000000000000000000000F999", name: "x" } }], refusals: [] }));
      },
      expect: { status: "partially-accepted" },
    },
    {
      name: "a no-op after an accepted commit becomes locally accepted",
      handler: async (ctx, _a, ports) => {
        await ports.commitRecords(ctx, () => ({ writes: [rename("One")], refusals: [] }));
        return { status: "no-op", reason: "unchanged" };
      },
      expect: { status: "locally-accepted" },
    },
    {
      name: "cancel while running keeps what was accepted",
      cancel: true,
      handler: async (ctx, _a, ports) => {
        await ports.commitRecords(ctx, () => ({ writes: [rename("One")], refusals: [] }));
        await new Promise((resolve) => setTimeout(resolve, 0));
        ctx.assertActive();
        return ports.commitRecords(ctx, () => ({ writes: [rename("Two")], refusals: [] }));
      },
      expect: { status: "cancelled" },
    },
    {
      name: "a scope gone stale with nothing accepted is rejected stale_session",
      stale: true,
      handler: async (ctx, _a, ports) => {
        await new Promise((resolve) => setTimeout(resolve, 0));
        return ports.commitRecords(ctx, () => ({ writes: [rename("One")], refusals: [] }));
      },
      expect: { status: "rejected", reason: "stale_session" },
    },
    {
      name: "a failure fails the operation with its message",
      handler: async () => {
        throw new Error("planner broke");
      },
      expect: { status: "failed", error: "planner broke" },
      failed: "planner broke",
    },
    {
      name: "a child's failure fails the whole operation",
      handler: async (ctx) => {
        await Promise.allSettled([ctx.child(async () => Promise.reject(new Error("child broke"))), ctx.child(async () => undefined)]);
        return { status: "no-op", reason: "unchanged" };
      },
      expect: { status: "failed", error: "child broke" },
      failed: "child broke",
    },
  ];
  test.each(cases)("$name", async ({ handler, cancel, stale, expect: want, failed }) => {
    const S = "FS" + ++n;
    open = await openTestShelf(S);
    await commitLocalMany([{ name: "note.create", args: { id: N1, folderId: null, title: "Alpha", content: "" } }], S);
    const app = createShelfApplication(S, { modules: [moduleOf(handler)] });
    const handle = app.start("test.run", {});
    if (cancel === true) {
      const stop = handle.subscribe((s) => {
        if (s.mutationIds.length > 0) {
          stop();
          handle.cancel();
        }
      });
    }
    if (stale === true) signIn("u9", S);
    if (failed !== undefined) {
      await expect(handle.completion).rejects.toThrow(failed);
      expect(handle.getSnapshot()).toMatchObject(want);
    } else {
      const result = await handle.completion;
      expect(result).toMatchObject(want);
      expect(handle.getSnapshot()).toMatchObject({ status: "completed", pendingTasks: 0, result });
      if (["partially-accepted", "locally-accepted", "cancelled"].includes(result.status)) {
        expect((result as { mutationIds: string[] }).mutationIds).toEqual(handle.getSnapshot().mutationIds);
      }
    }
    if (stale === true) signInAs("u1", S);
    // After settling, cancel and subscribe change nothing.
    const settled = handle.getSnapshot();
    handle.cancel();
    expect(handle.subscribe(() => undefined)).toBeTypeOf("function");
    expect(handle.getSnapshot()).toBe(settled);
  });

  test("a throwing listener breaks nothing, and every snapshot is frozen", async () => {
    const { app } = await fixture();
    const handle = app.start("notes.rename", { noteId: N1, title: "Beta" });
    const seen: string[] = [];
    handle.subscribe(() => {
      throw new Error("listener broke");
    });
    handle.subscribe((s) => {
      expect(Object.isFrozen(s)).toBe(true);
      seen.push(s.status);
    });
    expect((await handle.completion).status).toBe("locally-accepted");
    expect(seen[seen.length - 1]).toBe("completed");
  });

  test("a mark effect of another account fails the operation", async () => {
    const { app: base } = await fixture();
    const app = createShelfApplication(base.scope.shelfId, {
      modules: [moduleOf(async (ctx) => void ctx.accepted({ effects: [{ acceptanceId: "a", ordinal: 0, subject: { kind: "note", id: N1 }, paths: [], category: "personal-mark", history: "workspace", accountId: "u2" }] }))],
    });
    await expect(app.execute("test.run")).rejects.toThrow("Application mark effect has wrong scope");
  });

  test("an account change while the commit waits in the queue: stale_session, nothing written", async () => {
    const { app, shelf, S } = await fixture();
    let openGate!: () => void;
    const gate = withReplica(() => new Promise<void>((resolve) => (openGate = resolve)));
    const handle = app.start("notes.rename", { noteId: N1, title: "Beta" });
    await new Promise((resolve) => setTimeout(resolve, 0));
    const before = JSON.stringify(shelf.engine.pending());
    signIn("u2", S);
    openGate();
    await gate;
    expect(await handle.completion).toMatchObject({ status: "rejected", reason: "stale_session" });
    expect(JSON.stringify(shelf.engine.pending())).toBe(before);
    expect(app.query("files.notUploaded")).toEqual({ status: "unavailable", reason: "stale_session" });
    signInAs("u1", S);
  });

  test("a closed edit session's refusal answers rejected and plans nothing", async () => {
    const { app } = await fixture();
    expect(await app.start("notes.rename", { noteId: N1, title: "Beta" }, { refusal: "closed" }).completion).toMatchObject({ status: "rejected", reason: "closed" });
  });
});

describe("previews", () => {
  test.each([
    { name: "a new folder names no subject", command: "folders.create", args: { parentId: null, name: "New" }, want: { status: "ready", subjects: [], refusals: [] } },
    { name: "a rename names its note", command: "notes.rename", args: { noteId: N1, title: "X" }, want: { status: "ready", subjects: [{ kind: "note", id: N1 }] } },
    { name: "an unchanged checkbox", command: "notes.setCheckbox", args: { noteId: N2, libraryId: L1, propertyId: "p-done-01", value: false }, want: { status: "no-op", reason: "unchanged" } },
    { name: "a reserved name", command: "folders.create", args: { parentId: null, name: "templates" }, want: { status: "rejected", reason: "reserved_name" } },
    { name: "a command with no preview", command: "views.copy", args: { viewId: V1 }, want: { status: "rejected", reason: "bad_args" } },
    { name: "bad arguments", command: "notes.rename", args: { noteId: N1 }, want: { status: "rejected", reason: "bad_args" } },
  ])("$name", async ({ command, args, want }) => {
    const { app, shelf } = await fixture();
    const before = JSON.stringify(shelf.engine.pending());
    expect(app.preview(command, args)).toMatchObject(want);
    expect(JSON.stringify(shelf.engine.pending())).toBe(before);
  });

  test("a new folder's preview plans under the fixed id; observePreview follows the shelf", async () => {
    const { app } = await fixture();
    const seen = app.observePreview("notes.rename", { noteId: N1, title: "Gamma" });
    let told = 0;
    const stop = seen.subscribe(() => told++);
    expect(seen.getSnapshot().status).toBe("ready");
    await run(app, "notes.rename", { noteId: N1, title: "Gamma" });
    expect(seen.getSnapshot()).toMatchObject({ status: "no-op", reason: "unchanged" });
    expect(told).toBeGreaterThan(0);
    stop();
    expect(PREVIEW_FOLDER_ID).toBe("new-folder");
  });
});

describe("registry", () => {
  test.each([
    { name: "a command named twice", modules: [{ commands: { "notes.rename": async () => undefined }, notices: { "notes.rename": "x" } }], error: "Surface member named twice: notes.rename" },
    { name: "a query named twice", modules: [{ queries: { "files.notUploaded": () => ({ status: "available" }) } }], error: "Surface member named twice: files.notUploaded" },
    { name: "two modules with one name", modules: [moduleOf(async () => undefined), moduleOf(async () => undefined)], error: "Surface member named twice: test.run" },
    { name: "a command without a notice", modules: [{ commands: { "x.y": async () => undefined } }], error: "Surface command without a notice: x.y" },
  ] as { name: string; modules: SurfaceModule[]; error: string }[])("$name", async ({ modules, error }) => {
    const { app } = await fixture();
    expect(() => createShelfApplication(app.scope.shelfId, { modules })).toThrow(error);
  });

  test("no account or no shelf: the facade cannot be made; a device shelf's account is the device's own", () => {
    expect(() => createShelfApplication("")).toThrow("An account and shelf are required");
    signOut();
    expect(() => createShelfApplication("S1")).toThrow("An account and shelf are required");
    configureLocalCommit({ isDeviceShelf: () => true });
    expect(createShelfApplication("S1").scope.accountId).toBe("device-person");
    signInAs("u1", null);
  });
});

describe("queries", () => {
  test("observe keeps its snapshot while the JSON is the same, tells only on change, and isolates a failing subscriber", async () => {
    let value = 1;
    let follows = 0;
    let stops = 0;
    const listeners = new Set<() => void>();
    const module: SurfaceModule = {
      queries: {
        "test.value": {
          query: () => ({ status: "available", value }),
          subscribe: (_a, _p, _s, onChange) => {
            follows++;
            listeners.add(onChange);
            return () => {
              stops++;
              listeners.delete(onChange);
            };
          },
        },
        "test.throws": () => {
          throw new Error("read broke");
        },
      },
    };
    const { app: base } = await fixture();
    const app = createShelfApplication(base.scope.shelfId, { modules: [module] });
    const read = app.observe("test.value");
    const first = read.getSnapshot();
    let told = 0;
    const a = read.subscribe(() => {
      throw new Error("subscriber broke");
    });
    const b = read.subscribe(() => told++);
    expect(follows).toBe(1);
    for (const fn of [...listeners]) fn();
    expect(read.getSnapshot()).toBe(first);
    expect(told).toBe(0);
    value = 2;
    for (const fn of [...listeners]) fn();
    expect(read.getSnapshot()).toEqual({ status: "available", value: 2 });
    expect(told).toBe(1);
    a();
    expect(stops).toBe(0);
    b();
    expect(stops).toBe(1);
    expect(app.query("test.throws")).toEqual({ status: "error", reason: "read_failed" });
  });

  test("answers are frozen copies and observe copies its arguments", async () => {
    const args = { n: 1 };
    const module: SurfaceModule = { queries: { "test.echo": (a) => ({ status: "available", got: a }) } };
    const { app: base } = await fixture();
    const app = createShelfApplication(base.scope.shelfId, { modules: [module] });
    const read = app.observe("test.echo", args);
    args.n = 2;
    const snap = read.getSnapshot() as unknown as { got: { n: number } };
    expect(snap.got.n).toBe(1);
    expect(Object.isFrozen(snap.got)).toBe(true);
  });

  test("files.notUploaded: one entry per refused file of this shelf and account, newest reason first", async () => {
    const { app, shelf, S } = await fixture();
    const engine = shelf.engine;
    // Refusals kept by the device, as the service would answer them later.
    const put = (k: number, name: string, args: Record<string, unknown>, reason: string, when: number) =>
      (engine.refusedMap as Map<number, unknown>).set(k, { k, mid: engine.device + "." + k, name, args, state: "unsent", at: when, reason });
    put(900, "file.create", { id: "FILE1", folderId: F1, title: "" }, "no_grant", 10);
    put(901, "file.setBytes", { id: "FILE1", title: "scan.pdf" }, "deleted", 20);
    put(902, "file.create", { id: "FILE2", folderId: null }, "deleted", 5);
    await shelfCacheBridge.hydrate(S);
    expect(app.query("files.notUploaded")).toEqual({
      status: "available",
      files: [
        { key: "file:" + S + ":FILE2", name: "Untitled", why: "folder_deleted", folderId: null, at: 5, mutationIds: [engine.device + ".902"] },
        { key: "file:" + S + ":FILE1", name: "scan.pdf", why: "deleted", folderId: F1, at: 20, mutationIds: [engine.device + ".900", engine.device + ".901"] },
      ],
    });
  });
});

test("commits run in one page-wide queue: a later operation waits for an earlier one", async () => {
  const { app, S } = await fixture();
  const a = app.start("notes.rename", { noteId: N1, title: "One" });
  const b = app.start("notes.rename", { noteId: N1, title: "Two" });
  expect([(await a.completion).status, (await b.completion).status]).toEqual(["locally-accepted", "locally-accepted"]);
  await shelfCacheBridge.settle(S);
  expect(row(S, "note", N1)?.title).toBe("Two");
});

// A person's marks in the page over a real marks writer (the marks app on a memory device) and a
// real notes shelf bound to the shelf cache: the reducer, bookmarks and pinned tabs through the
// facade with their undo, visits, settings and surfaces.

import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { engineOn, MemoryDevice } from "../../../shared/src/engine/device/engine.test-support";
import type { DeviceEngine } from "../../../shared/src/engine/device";
import type { Mark, RankedMark } from "../../../shared/src/marks/marks";
import { PersonMarks, personMarksActor, type MarksState } from "../../../shared/src/marks/personMarks";
import { marksApp } from "../../../shared/src/marksApp/app";
import { createShelfApplication, type ShelfApplication } from "../../app/shelf";
import { histories, SHELF_PLACE } from "../history";
import { commitLocalMany, configureLocalCommit, replicaSettled } from "../localCommit";
import { openTestShelf, type TestShelf } from "../localCommit/shelf.test-support";
import { shelfCacheBridge } from "../shelfCache";
import { runUndo } from "../../app/shelf/undo";
import { attachPersonMarks, configureMarkClock, marksReducer, planMarksWrite, rankedOwners, recordSetting, recordVisit, rememberSurface, settingsOf, surfaceShown } from "./index";

const T0 = 1_800_000_000_000;
const N = (n: number) => "0000000000000000000000N" + String(n).padStart(3, "0");
const empty: MarksState = { pending: [], rankedRefusals: [], rankedOwnership: {} };
const bookmark = (id: string, op: string, rank: number | null, shelfId = "S1", at = T0): RankedMark => ({ family: "bookmark", shelfId, kind: "note", id, at, rank, operationId: op });

describe("the reducer", () => {
  test("two visits of one record in one millisecond are queued with increasing times, the second replacing the first", () => {
    const visit: Mark = { family: "open", shelfId: "S1", kind: "note", id: "n1", at: T0 };
    const first = planMarksWrite(empty, new Map(), { queue: { append: [visit] } });
    const second = planMarksWrite(first.state, new Map(), { queue: { append: [visit] } });
    expect(second.accepted.map((m) => m.at)).toEqual([T0 + 1]);
    expect(second.state.pending.map((m) => m.at)).toEqual([T0 + 1]);
  });

  test("a ranked mark already held or pending for its operation is skipped; refusals dismissed; ownership of gone operations pruned", () => {
    const held = new Map<string, Mark>([["bookmark:S1:note:n1", bookmark("n1", "op1", 1024)]]);
    const state: MarksState = { pending: [bookmark("n2", "op2", 2048)], rankedRefusals: [{ mark: bookmark("n3", "op3", 1), reason: "changed" }], rankedOwnership: { op2: { operation: 1, effects: [] }, op9: { operation: 9, effects: [] } } };
    const out = planMarksWrite(state, held, { queue: { append: [bookmark("n1", "op1", 5), bookmark("n2", "op2", 5), bookmark("n4", "op4", 5)], dismissRankedRefusals: ["op3"] } });
    expect(out.accepted.map((m) => (m as RankedMark).operationId)).toEqual(["op4"]);
    expect(out.state.rankedRefusals).toEqual([]);
    expect(Object.keys(out.state.rankedOwnership)).toEqual(["op2"]);
  });

  test("forgetting a shelf removes its held, pending and refused marks, never the settings", () => {
    const held = new Map<string, Mark>([["bookmark:S1:note:n1", bookmark("n1", "op1", 1)]]);
    const state: MarksState = { pending: [bookmark("n2", "op2", 2), { family: "setting", name: "recentCount", at: T0, value: 3 }, bookmark("n5", "op5", 2, "S2")], rankedRefusals: [{ mark: bookmark("n3", "op3", 1), reason: "changed" }], rankedOwnership: {} };
    const out = planMarksWrite(state, held, { forget: { shelfId: "S1" } });
    expect(out.state.pending.map((m) => m.family + ":" + ("id" in m ? m.id : m.family === "setting" ? m.name : ""))).toEqual(["setting:recentCount", "bookmark:n5"]);
    expect(out.state.rankedRefusals).toEqual([]);
  });

  test("settings read with their defaults and clamps", () => {
    const s = (value: number, name = "recentCount"): Map<string, Mark> => new Map([["setting:" + name, { family: "setting", name: name as "recentCount", at: T0, value }]]);
    expect(settingsOf(s(0.7)).recentCount).toBe(1);
    expect(settingsOf(s(25)).recentCount).toBe(20);
    expect(settingsOf(new Map())).toEqual({ recentCount: 5, askBeforeTrash: true });
    expect(settingsOf(s(0, "askBeforeTrash")).askBeforeTrash).toBe(false);
    expect(settingsOf(s(1, "weekStart")).weekStart).toBe(1);
  });
});

describe("bookmarks and pinned tabs through the facade", () => {
  let n = 0;
  let shelf: TestShelf;
  let S: string;
  let app: ShelfApplication;
  let marks: PersonMarks;
  let marksEngine: DeviceEngine;
  let detach: () => void;
  let ids = 0;

  beforeEach(async () => {
    configureLocalCommit({});
    histories.reset();
    S = "MK" + ++n;
    shelf = await openTestShelf(S);
    await commitLocalMany([1, 2, 3].map((i) => ({ name: "note.create", args: { id: N(i), folderId: null, title: "n" + i, content: "" } })), S);
    await shelfCacheBridge.settle(S);
    const device = new MemoryDevice();
    const actor = personMarksActor("u1");
    marksEngine = (await engineOn(device, "USER#u1", marksApp, { actor })).engine;
    marks = new PersonMarks(marksEngine, actor, { reducer: marksReducer(rankedOwners) });
    await marks.start();
    detach = attachPersonMarks("u1", marks);
    configureMarkClock({ now: () => T0, newId: () => "op-" + ++ids });
    app = createShelfApplication(S);
  });
  afterEach(() => {
    detach();
    marks.stop();
    shelf.detach();
  });

  const list = () => app.query("bookmarks.list").bookmarks as { id: string; rank: number }[];
  const settle = async () => {
    await replicaSettled();
    await marks.idle();
  };

  test("a new bookmark ranks after the person's highest on any shelf; bookmarking it again changes nothing", async () => {
    await marks.write({ queue: { append: [bookmark("x", "elsewhere", 3072, "OTHER")] } });
    const out = await app.execute("bookmarks.set", { subjects: [{ kind: "note", id: N(1) }], bookmarked: true });
    expect(out.status).toBe("locally-accepted");
    await settle();
    expect(list()).toEqual([{ kind: "note", id: N(1), rank: 4096 }]);
    const pendingBefore = marksEngine.pending().length;
    expect(await app.execute("bookmarks.set", { subjects: [{ kind: "note", id: N(1) }], bookmarked: true })).toMatchObject({ status: "no-op", reason: "unchanged" });
    expect(marksEngine.pending().length).toBe(pendingBefore);
  });

  test("three bookmarks at once are one step, Bookmark items, undone and redone", async () => {
    const subjects = [1, 2, 3].map((i) => ({ kind: "note", id: N(i) }));
    const out = await app.execute("bookmarks.set", { subjects, bookmarked: true });
    expect(out.status).toBe("locally-accepted");
    expect(out.status === "locally-accepted" && out.effects.map((e) => [e.category, e.history, e.paths])).toEqual([1, 2, 3].map(() => ["personal-mark", "workspace", [["rank"]]]));
    await settle();
    expect(list().map((b) => b.rank)).toEqual([1024, 2048, 3072]);
    expect(histories.state(S, SHELF_PLACE).undo.map((s) => s.label)).toEqual(["Bookmark items"]);
    expect((await runUndo(S, "undo", "shelf")).toast?.text).toBe("Undid: Bookmark items");
    await settle();
    expect(list()).toEqual([]);
    expect((await runUndo(S, "redo", "shelf")).toast?.text).toBe("Redid: Bookmark items");
    await settle();
    expect(list().map((b) => b.rank)).toEqual([1024, 2048, 3072]);
  });

  test("bookmarked then unbookmarked: both undo in turn and redo in turn", async () => {
    await app.execute("bookmarks.set", { subjects: [{ kind: "note", id: N(1) }], bookmarked: true });
    await settle();
    await app.execute("bookmarks.set", { subjects: [{ kind: "note", id: N(1) }], bookmarked: false });
    await settle();
    for (const [direction, text, shown] of [["undo", "Undid: Remove bookmark", 1], ["undo", "Undid: Bookmark item", 0], ["redo", "Redid: Bookmark item", 1], ["redo", "Redid: Remove bookmark", 0]] as const) {
      expect((await runUndo(S, direction, "shelf")).toast?.text).toBe(text);
      await settle();
      expect(list()).toHaveLength(shown);
    }
  });

  test("undoing a bookmark another tab changed meanwhile is refused and the step leaves", async () => {
    await app.execute("bookmarks.set", { subjects: [{ kind: "note", id: N(1) }], bookmarked: true });
    await settle();
    // Another tab clears it with an operation of its own.
    await marks.write({ queue: { append: [bookmark(N(1), "other-tab", null, S, T0 + 5)] } });
    await settle();
    const out = await runUndo(S, "undo", "shelf");
    expect(out.toast).toEqual({ key: "undo", text: "Cannot undo this bookmark change because the bookmark has changed.", tone: "problem" });
    expect(histories.state(S, SHELF_PLACE).undo).toEqual([]);
  });

  test("pinned tabs: a missing subject rejects the whole command; unpinning labels its step", async () => {
    expect(await app.execute("tabs.setPinned", { subjects: [{ kind: "note", id: N(1) }, { kind: "note", id: N(9) }], pinned: true })).toMatchObject({ status: "rejected", reason: "unavailable" });
    expect(await app.execute("tabs.setPinned", { subjects: [], pinned: true })).toMatchObject({ status: "rejected", reason: "bad_args" });
    await app.execute("tabs.setPinned", { subjects: [{ kind: "note", id: N(2) }], pinned: true });
    await settle();
    expect((app.query("open.tabs").tabs as unknown[]).length).toBe(1);
    await app.execute("tabs.setPinned", { subjects: [{ kind: "note", id: N(2) }], pinned: false });
    await settle();
    expect(histories.state(S, SHELF_PLACE).undo.map((s) => s.label)).toEqual(["Pin tab", "Unpin tab"]);
    expect(app.query("bookmarks.state", { subjects: [{ kind: "note", id: N(2) }] }).subjects).toEqual([{ kind: "note", id: N(2), bookmarked: false, pinned: false }]);
  });

  test("visits, settings only when they differ, and a surface shown at once from the page's copy", async () => {
    expect(await recordVisit(S, { kind: "note", id: N(1) })).toBe(true);
    expect(await recordSetting("recentCount", 5)).toBe(false);
    expect(await recordSetting("recentCount", 9)).toBe(true);
    const sort = { key: "title" as const, dir: "asc" as const };
    const remembered = rememberSurface(S, "all-notes", null, sort);
    expect(surfaceShown(S, "all-notes")).toEqual({ filterId: null, sort });
    expect(await remembered).toBe(true);
    await settle();
    expect(await rememberSurface(S, "all-notes", null, sort)).toBe(false);
    expect(settingsOf(new Map(marks.view(S).settings.map((m) => ["setting:" + m.name, m]))).recentCount).toBe(9);
    expect(marks.view(S).marks.map((m) => m.family).sort()).toEqual(["open", "surface"]);
  });
});

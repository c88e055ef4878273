import { describe, expect, it } from "vitest";
import type { JsonMap } from "../../engine/model";
import { relationLinksForIds } from "../../library/relations";
import { give, SERIAL_HOLES_MAX, serialKeysOf } from "../../serial";
import { checkedFixtureApp, folderRow, mutation, noteRow, NotesShelf } from "../notesShelf.test-support";

// Record ids: relation links name notes by record id.
const T1 = "0000000000000000000000T001";
const T2 = "0000000000000000000000T002";
const P = "0000000000000000000000P001";
const Q = "0000000000000000000000Q001";

const lib = (properties: JsonMap): string => JSON.stringify({ properties });
const serialLibrary = lib({ "p-id-01": { type: "Serial", name: "ID" } });
const landWrites = (writes: JsonMap[], over: JsonMap = {}) => mutation("test.land", { writes, ...over });

function numbers(shelf: NotesShelf, id: string): unknown {
  return (shelf.values("note", id)["properties"] as JsonMap | undefined)?.["p-id-01"];
}

describe("ID numbers", () => {
  async function library(): Promise<NotesShelf> {
    const shelf = new NotesShelf();
    await shelf.put(folderRow("L", { library: serialLibrary }), folderRow("Sub", { parentId: "L" }));
    return shelf;
  }
  const into = (id: string, properties?: JsonMap): JsonMap => ({
    kind: "note",
    id,
    set: { deleted: false, title: id, fileName: id, folderId: "L", libraryId: "L", createdAt: 1, ...(properties === undefined ? {} : { properties }) },
  });

  it("numbers new notes in turn, keeps an unheld carried number and leaves holes, and renumbers a held one", async () => {
    const shelf = await library();
    await shelf.door([landWrites([into("a")])]);
    await shelf.door([landWrites([into("b")])]);
    expect([numbers(shelf, "a"), numbers(shelf, "b")]).toEqual([1, 2]);
    await shelf.door([landWrites([into("c", { "p-id-01": 10 })])]);
    expect(numbers(shelf, "c")).toBe(10);
    expect(shelf.values("serial", "L#p-id-01")).toEqual({ last: 10, holes: [[3, 9]] });
    await shelf.door([landWrites([into("d", { "p-id-01": 5 })])]);
    expect(numbers(shelf, "d")).toBe(5);
    expect(shelf.values("serial", "L#p-id-01")["holes"]).toEqual([
      [3, 4],
      [6, 9],
    ]);
    await shelf.door([landWrites([into("e", { "p-id-01": 2 })])]);
    expect(numbers(shelf, "e")).toBe(11);
    expect(shelf.values("note", "e")["serials"]).toEqual({ "L#p-id-01": 11 });
  });

  it("a note moved into a subfolder keeps its value unnumbered, and moved back keeps it as its own", async () => {
    const shelf = await library();
    await shelf.door([landWrites([into("a")]), landWrites([into("b")])]);
    await shelf.door([landWrites([{ kind: "note", id: "a", set: { folderId: "Sub" } }])]);
    expect(numbers(shelf, "a")).toBe(1);
    await shelf.door([landWrites([{ kind: "note", id: "a", set: { folderId: "L" } }])]);
    expect(numbers(shelf, "a")).toBe(1);
    expect(shelf.values("serial", "L#p-id-01")).toEqual({ last: 2 });
  });

  it("a counter keeps at most its cap of holes, dropping the lowest", () => {
    let counter = { last: 0, holes: [] as [number, number][] };
    for (let n = 2; n <= 2 * (SERIAL_HOLES_MAX + 2); n += 2) counter = give(counter, n);
    expect(counter.holes.length).toBe(SERIAL_HOLES_MAX);
    expect(counter.holes[0]).toEqual([5, 5]);
  });

  it("an ID column whose counter id passes the row id limit is not numbered", () => {
    const long = "p-" + "x".repeat(260);
    expect(serialKeysOf(lib({ [long]: { type: "serial" }, "p-id-01": { type: "serial" } }), "L")).toEqual(["p-id-01"]);
  });
});

describe("relation mirrors", () => {
  const tasks = lib({ "p-proj-01": { type: "relation", relation: { libraryId: "PL", mirrorKey: "p-task-01", multi: true } } });
  const projects = (multi: boolean) => lib({ "p-task-01": { type: "relation", relation: { libraryId: "TL", mirrorKey: "p-proj-01", multi } } });

  async function shelfOf(multi: boolean, extra: JsonMap[] = []): Promise<NotesShelf> {
    const shelf = new NotesShelf(checkedFixtureApp);
    await shelf.put(
      folderRow("TL", { library: tasks }),
      folderRow("PL", { library: projects(multi) }),
      noteRow({ id: T1, folderId: "TL", libraryId: "TL" }),
      noteRow({ id: T2, folderId: "TL", libraryId: "TL" }),
      noteRow({ id: P, folderId: "PL", libraryId: "PL" }),
      noteRow({ id: Q, folderId: "PL", libraryId: "PL" }),
      ...(extra as never[]),
    );
    return shelf;
  }
  const link = (id: string, ids: string[], more: JsonMap = {}): JsonMap => ({ kind: "note", id, set: { properties: ids.length === 0 ? null : { "p-proj-01": relationLinksForIds(ids) }, ...more } });
  const tasksOf = (shelf: NotesShelf, id: string): unknown => (shelf.values("note", id)["properties"] as JsonMap | undefined)?.["p-task-01"];

  it("linking a task to a project adds it to the project's tasks; unlinking removes it", async () => {
    const shelf = await shelfOf(true);
    await shelf.door([landWrites([link(T1, [P])])]);
    expect(tasksOf(shelf, P)).toEqual(relationLinksForIds([T1]));
    await shelf.door([landWrites([link(T1, [])])]);
    expect(tasksOf(shelf, P)).toBeUndefined();
  });

  it("trashing a task while unlinking it still removes it from the project", async () => {
    const shelf = await shelfOf(true);
    await shelf.door([landWrites([link(T1, [P, Q])])]);
    await shelf.door([landWrites([link(T1, [Q], { trashed: true })])]);
    expect(tasksOf(shelf, P)).toBeUndefined();
    expect(tasksOf(shelf, Q)).toEqual(relationLinksForIds([T1]));
  });

  it("on a single-valued mirror a new link displaces the old one, whose write comes first", async () => {
    const shelf = await shelfOf(false);
    await shelf.door([landWrites([link(T1, [P])])]);
    const { entries } = await shelf.door([landWrites([link(T2, [P])])]);
    expect(tasksOf(shelf, P)).toEqual(relationLinksForIds([T2]));
    expect(shelf.values("note", T1)["properties"]).toBeUndefined();
    expect(entries[0]?.touched.map((t) => t.id)).toEqual([T1, P, T2]);
  });

  it("a bulk change that would push one related note past the cap refuses only the notes that caused it", async () => {
    const shelf = await shelfOf(true);
    // Eight values bring the project's properties within a link of the 64 KiB cap.
    const big = "x".repeat(8_179);
    const filler: JsonMap = {};
    for (let i = 0; i < 8; i++) filler["f" + i] = big;
    await shelf.put({ kind: "note", id: P, values: { properties: filler } });
    const { entries } = await shelf.door([mutation("bulk.test", { writes: [link(T1, [P]), link(T2, [Q])] })]);
    expect(entries[0]?.refused).toBeUndefined();
    expect(entries[0]?.partial).toEqual({ properties_too_large: [{ kind: "note", id: T1 }] });
    expect(tasksOf(shelf, Q)).toEqual(relationLinksForIds([T2]));
    expect(tasksOf(shelf, P)).toBeUndefined();
  });

  it("a reader's change whose mirror lands in an ungranted folder is refused no_grant", async () => {
    const shelf = await shelfOf(true);
    const reader = { uid: "r", role: "reader", grants: { TL: "content" } };
    const { entries } = await shelf.door([mutation("note.testLand", { id: T1, writes: [link(T1, [P])] })], { actor: reader });
    expect(entries[0]?.refused).toBe("no_grant");
  });
});

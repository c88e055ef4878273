// Undo and redo through the shelf facade: the shelf pane's history and a page's, their menus and
// the toasts a person reads, over a real device engine bound to the shelf cache.

import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { histories, pagePlaceOf, replicaSettledForTests } from "./undo.test-support";
import { commitLocalMany, configureLocalCommit } from "../../../lib/localCommit";
import { openTestShelf, type TestShelf } from "../../../lib/localCommit/shelf.test-support";
import { shelfCacheBridge, shelfCaches } from "../../../lib/shelfCache";
import { createShelfApplication, type ShelfApplication } from "../index";
import { configurePageEditors, pushEditorEntry, redo, runUndo, undo } from "./index";

const F1 = "0000000000000000000000F001";
const N1 = "0000000000000000000000N001";
const N2 = "0000000000000000000000N002";

let n = 0;
let shelf: TestShelf;
let S: string;
let app: ShelfApplication;

beforeEach(async () => {
  configureLocalCommit({});
  histories.reset();
  S = "UN" + ++n;
  shelf = await openTestShelf(S);
  await commitLocalMany(
    [
      { name: "folder.create", args: { id: F1, parentId: null, name: "Trips" } },
      { name: "note.create", args: { id: N1, folderId: F1, title: "Alpha", content: "" } },
      { name: "note.create", args: { id: N2, folderId: F1, title: "Beta", content: "" } },
    ],
    S,
  );
  await shelfCacheBridge.settle(S);
  app = createShelfApplication(S);
});
afterEach(() => {
  shelf.detach();
  configurePageEditors(undefined);
});

const title = (id: string) => shelfCaches.row("note", id, S)?.title;

describe("the shelf pane's history", () => {
  test("a rename through the facade is one step the menu names; undo and redo run it and say so", async () => {
    app.setPlace(`/s/${S}/folder/${F1}`, "shelf");
    expect((await app.execute("notes.rename", { noteId: N1, title: "Gamma" })).status).toBe("locally-accepted");
    await replicaSettledForTests(S);
    const menu = app.query("workspace.undoMenu", { where: "shelf" });
    expect(menu.rows).toEqual([
      { direction: "undo", text: "Undo edit 1 record", disabled: false },
      { direction: "redo", text: "Redo", disabled: true },
    ]);
    const undone = await undo(S, "shelf");
    expect(undone).toEqual({ ran: true, toast: { key: "undo", text: "Undid: Edit 1 record", tone: "info" } });
    await replicaSettledForTests(S);
    expect(title(N1)).toBe("Alpha");
    expect(await app.undoWorkspace("redo", "shelf")).toBe(true);
    await replicaSettledForTests(S);
    expect(title(N1)).toBe("Gamma");
    expect(app.query("undo.place", { place: "shelf" })).toMatchObject({ status: "available", place: "shelf", undo: [{ label: "Edit 1 record" }], redo: [], busy: false, notice: "Redid: Edit 1 record" });
  });

  test("an empty history says so, in the shelf and on a page", async () => {
    expect((await runUndo(S, "undo", "shelf")).toast?.text).toBe("Nothing to undo in the shelf.");
    expect((await redo(S, "shelf")).toast?.text).toBe("Nothing to redo in the shelf.");
    app.setPlace(`/s/${S}/note/${N1}`, "page");
    expect((await undo(S, "page")).toast?.text).toBe("Nothing to undo on this page. Changes made on other pages are undone on those pages.");
    expect((await redo(S, "page")).toast?.text).toBe("Nothing to redo on this page.");
    expect(await app.undoWorkspace("undo", "shelf")).toBe(false);
    expect(await app.undoWorkspace("sideways" as "undo", "shelf")).toBe(false);
  });
});

describe("a page's history", () => {
  test("a change made on a note's page is undone there, not in the shelf; editor steps interleave", async () => {
    app.setPlace(`/s/${S}/note/${N1}`, "page");
    await app.execute("notes.rename", { noteId: N1, title: "On page" });
    await replicaSettledForTests(S);
    const stepped: string[] = [];
    configurePageEditors({ step: async (_s, _p, entry, direction) => (stepped.push(direction + " " + entry.label), { status: "done" }) });
    pushEditorEntry(S, "note:" + N1, { surface: "cm-1", mode: "live", noteId: N1, label: "Typing" });
    expect(app.query("workspace.undoMenu", { where: "page" }).rows).toEqual([
      { direction: "undo", text: "Undo typing", disabled: false },
      { direction: "redo", text: "Redo", disabled: true },
    ]);
    expect((await undo(S, "shelf")).toast?.text).toBe("Nothing to undo in the shelf.");
    expect((await undo(S, "page")).toast?.text).toBe("Undid: Typing");
    expect((await undo(S, "page")).toast?.text).toBe("Undid: Edit 1 record");
    await replicaSettledForTests(S);
    expect(title(N1)).toBe("Alpha");
    expect((await redo(S, "page")).toast?.text).toBe("Redid: Edit 1 record");
    expect(stepped).toEqual(["undo Typing"]);
  });

  test("places come from the route inside the shelf", () => {
    const cases: [string, string | undefined][] = [
      [`/s/${S}/note/${N1}`, "note:" + N1],
      [`/s/${S}/file/x1`, "file:x1"],
      [`/s/${S}/action/a1?run=1`, "action:a1"],
      [`/s/${S}/folder/${F1}`, "folder:" + F1],
      [`/s/${S}/folder`, "folder:"],
      [`/s/${S}/lib/L1`, "library:L1"],
      [`/s/${S}/view/V9`, "view:V9"],
      [`/s/${S}/settings`, undefined],
      ["/home", undefined],
      [`/s/${S}/note/%E0%A4%A`, undefined],
    ];
    for (const [path, place] of cases) expect(pagePlaceOf(path)?.place, path).toBe(place);
    expect(pagePlaceOf(`/s/${S}/view/V1`, () => "L1")?.place).toBe("library:L1");
  });
});

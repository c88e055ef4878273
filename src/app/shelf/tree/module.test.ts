// The tree's queries through the facade over a real device engine bound to the shelf cache:
// the observed tree tells its subscriber once per real change and keeps unchanged rows'
// objects; the small states answer for folders and notes; bad requests are refused.

import { afterEach, describe, expect, test } from "vitest";
import { commitLocalMany, configureLocalCommit } from "../../../lib/localCommit";
import { openTestShelf, type TestShelf } from "../../../lib/localCommit/shelf.test-support";
import { shelfCacheBridge } from "../../../lib/shelfCache";
import { createShelfApplication, type ShelfApplication } from "../index";
import { TREE_MODULE } from "./module";
import type { TreeAnswer, TreeRequest } from "./types";

const F1 = "0000000000000000000000F001";
const F2 = "0000000000000000000000F002";
const N1 = "0000000000000000000000N001";
const N2 = "0000000000000000000000N002";
const N3 = "0000000000000000000000N003";

let n = 0;
let open: TestShelf | undefined;
afterEach(() => {
  open?.detach();
  open = undefined;
  configureLocalCommit({});
});

async function fixture(): Promise<{ app: ShelfApplication; S: string }> {
  const S = "TR" + ++n;
  // A shelf with no service behind it is never listed: keep it on the device, so no listing
  // placeholders show.
  configureLocalCommit({ isDeviceShelf: (id) => id === S });
  open = await openTestShelf(S);
  const r = await commitLocalMany(
    [
      { name: "folder.create", args: { id: F1, parentId: null, name: "Plans" } },
      { name: "folder.create", args: { id: F2, parentId: F1, name: "Tasks", library: JSON.stringify({ properties: {} }) } },
      { name: "note.create", args: { id: N1, folderId: F1, title: "Alpha", content: "alpha words" } },
      { name: "note.create", args: { id: N2, folderId: null, title: "Beta", content: "" } },
      { name: "note.create", args: { id: N3, folderId: null, title: "Gamma", content: "" } },
    ],
    S,
  );
  expect(r.refused).toEqual([]);
  await shelfCacheBridge.settle(S);
  return { app: createShelfApplication(S, { modules: [TREE_MODULE] }), S };
}

const REQUEST: TreeRequest = { openKeys: [F1], expandedLibraryIds: [], showArchived: false };

describe("shelf.tree through the facade", () => {
  test("an observed tree keeps unchanged rows and tells once per change", async () => {
    const { app, S } = await fixture();
    const tree = app.observe("shelf.tree", REQUEST);
    let told = 0;
    const stop = tree.subscribe(() => told++);
    const before = tree.getSnapshot() as unknown as TreeAnswer;
    expect(before.status).toBe("available");
    expect(before.rows.map((r) => r.key)).toEqual(["", "__bookmarks__", "__recent__", "section:contents", N2, N3, "folder:" + F1, N1, "folder:" + F2, "__trash__"]);
    expect(Object.isFrozen(before.rows[4])).toBe(true);

    const out = await app.execute("notes.rename", { noteId: N2, title: "Zeta" });
    expect(out.status).toBe("locally-accepted");
    await shelfCacheBridge.settle(S);
    const after = tree.getSnapshot() as unknown as TreeAnswer;
    expect(told).toBeGreaterThan(0);
    expect(after.rows.map((r) => r.key)).toEqual(["", "__bookmarks__", "__recent__", "section:contents", N3, N2, "folder:" + F1, N1, "folder:" + F2, "__trash__"]);
    const same = after.rows.filter((r) => before.rows.includes(r)).map((r) => r.key);
    expect(same).toEqual(["", "__bookmarks__", "__recent__", "section:contents", N3, "folder:" + F1, N1, "folder:" + F2, "__trash__"]);

    // A read that changes nothing tells nobody.
    const count = told;
    await app.execute("notes.rename", { noteId: N2, title: "Zeta" });
    await shelfCacheBridge.settle(S);
    expect(tree.getSnapshot()).toBe(after);
    expect(told).toBe(count);
    stop();
  });

  test("bad requests, and the small states of folders and notes", async () => {
    const { app } = await fixture();
    expect(app.query("shelf.tree", { openKeys: "all" })).toEqual({ status: "unavailable", reason: "bad_args" });
    expect(app.query("shelf.tree", { openKeys: [], expandedLibraryIds: [], showArchived: false, filter: { rules: [{ kind: "regex", text: "." }] } })).toMatchObject({ reason: "bad_args" });
    expect(app.query("folders.creationState", { parentId: F1 })).toEqual({ status: "available", canCreate: true });
    expect(app.query("folders.creationState", { parentId: F2 })).toEqual({ status: "available", canCreate: false, reason: "into_library" });
    expect(app.query("folders.creationState", { parentId: "0000000000000000000000F999" })).toMatchObject({ canCreate: false, reason: "missing_parent" });
    expect(app.query("folders.details", { folderId: F1 })).toMatchObject({ status: "available", name: "Plans", canEdit: true, library: false });
    expect(app.query("notes.titleState", { noteId: N1 })).toMatchObject({ status: "available", title: "Alpha", canRename: true });
    expect(app.query("notes.heldState", { noteId: N1 })).toEqual({ status: "available", held: false });
    expect(app.query("notes.newState", { folderId: "0000000000000000000000F999" })).toMatchObject({ canCreate: false, reason: "missing_folder" });
    expect(app.query("notes.newState", { folderId: F2 })).toMatchObject({ canCreate: true });
    expect(app.query("records.location", { subject: { kind: "note", id: N1 } })).toEqual({ status: "available", chain: [{ id: F1, library: false }], needsArchived: false });
    expect(app.query("workspace.route", { folderId: F1 })).toEqual({ status: "available", viewLibraryId: null, folderIsLibrary: false });
    expect(app.query("shelf.subject", { rowKey: "folder:" + F1 })).toMatchObject({ status: "available", caret: { kind: "folder", id: F1 } });
    expect(app.query("shelf.onScreen", { noteIds: [""] })).toEqual({ status: "unavailable", reason: "bad_args" });
  });
});

// Rows whose folder chain never reaches the shelf's root (a cycle, a folder that is its own
// parent, a parent no device has): only another device or the service can write them. The
// folder cannot hold them; the pass leaves them untouched in the shelf and names each one, so
// they are never silently missing.

import { expect, test } from "vitest";
import { ackRows, ackedNote } from "../../../../shared/src/engine/device/engine.test-support";
import { outcomeOf } from "./loops";
import { MirrorRig } from "./mirrorRig.test-support";

const id = (prefix: string, i: number): string => prefix + String(i).padStart(26 - prefix.length, "0");
const folder = (i: number, name: string, parentId: string | null) => ({
  row: { kind: "folder", id: id("01F", i), values: { deleted: false, name, parentId }, mrev: 1, texts: {} },
});

test("notes and folders whose folder chain never reaches the root are named by the pass, and everything else settles", async () => {
  const note = (i: number, title: string, folderId: string | null) =>
    ackedNote(id("01N", i), `words of ${title}\n`, { deleted: false, folderId, createdAt: 1, updatedAt: 1, title });
  const rig = await MirrorRig.open({
    acked: (disk) =>
      ackRows(disk, [
        folder(1, "Ring A", id("01F", 2)),
        folder(2, "Ring B", id("01F", 1)),
        folder(3, "Itself", id("01F", 3)),
        folder(4, "Orphan", id("01F", 99)),
        folder(5, "Under the ring", id("01F", 1)),
        folder(6, "constructor", null),
        note(1, "In the ring", id("01F", 2)),
        note(2, "In itself", id("01F", 3)),
        note(3, "Of an orphan", id("01F", 4)),
        note(4, "Under, deeper", id("01F", 5)),
        note(5, "__proto__", id("01F", 99)),
        note(6, "At the root", null),
        note(7, "In a good folder", id("01F", 6)),
      ]),
  });
  try {
    const result = await rig.settle();
    expect(result.status).toBe("idle");
    const unplaced = result.status === "idle" ? (result.unplaced ?? []) : [];
    expect(unplaced.map((u) => `${u.kind} ${u.title}`).sort()).toEqual(
      [
        "folder Ring A",
        "folder Ring B",
        "folder Itself",
        "folder Orphan",
        "folder Under the ring",
        "note In the ring",
        "note In itself",
        "note Of an orphan",
        "note Under, deeper",
        "note __proto__",
      ].sort(),
    );
    expect(unplaced.find((u) => u.title === "__proto__")?.id).toBe(id("01N", 5));
    // What the page is told of the pass carries them.
    expect(outcomeOf(result)).toMatchObject({ result: "idle", unplaced });
    // Nothing the folder holds is missing, and nothing left out was trashed or changed.
    expect(rig.ls().sort()).toEqual(["At the root.md", "constructor/", "constructor/In a good folder.md"]);
    expect(rig.read("constructor/In a good folder.md")).toBe("words of In a good folder\n");
    expect(rig.live("note").filter((n) => n.trashed === true || n.deleted === true)).toEqual([]);
    expect(rig.live("folder").filter((f) => f.trashed === true || f.deleted === true)).toEqual([]);
    // A second pass is quiet and names them again.
    const again = await rig.settle();
    expect(again.status === "idle" ? again.unplaced?.length : -1).toBe(10);
  } finally {
    rig.close();
  }
});

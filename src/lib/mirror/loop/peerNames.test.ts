// File names as other devices and the service hand them: a row's kept file name is taken only
// when it is a name a folder can hold; anything else (a way out of the folder, a dot file, a
// control character, a name too long for an entry) gives way to the row's title or name, so the
// folder settles, every note has its file and no note is taken for deleted.

import { expect, test } from "vitest";
import { ackRows, ackedNote } from "../../../../shared/src/engine/device/engine.test-support";
import { MirrorRig } from "./mirrorRig.test-support";

const HOSTILE = ["..", ".", "../out", "a/b", "a\\b", "x\u0000y", "x\ny", "tab\t", ".hidden", ".trash", "trail.", " lead", "trail ", "x".repeat(300)];
const id = (prefix: string, i: number): string => prefix + String(i).padStart(26 - prefix.length, "0");

test("a row whose kept file name is not a name a folder can hold is written under its title, and the folder settles", async () => {
  const plain = { deleted: false, folderId: null, createdAt: 1, updatedAt: 1 };
  const rig = await MirrorRig.open({
    acked: (disk) =>
      ackRows(disk, [
        ...HOSTILE.map((fileName, i) => ackedNote(id("01K1", i), `words ${i}\n`, { ...plain, title: `Note ${i}`, fileName })),
        ...HOSTILE.map((fileName, i) => ({ row: { kind: "folder", id: id("01K2", i), values: { deleted: false, name: `Folder ${i}`, fileName, parentId: null }, mrev: 1, texts: {} } })),
        ackedNote(id("01K3", 0), "kept\n", { ...plain, title: "Kept", fileName: "Kept name 2" }),
      ]),
  });
  try {
    const result = await rig.settle();
    expect(result.status).toBe("idle");
    const expected = [...HOSTILE.map((_, i) => `Note ${i}.md`), ...HOSTILE.map((_, i) => `Folder ${i}/`), "Kept name 2.md"].sort();
    expect(rig.ls().sort()).toEqual(expected);
    for (let i = 0; i < HOSTILE.length; i++) expect(rig.read(`Note ${i}.md`)).toBe(`words ${i}\n`);
    const notes = await rig.notes();
    expect(Object.keys(notes).filter((title) => title.endsWith("(trashed)"))).toEqual([]);
    expect(rig.live("folder").filter((f) => f.trashed === true || f.deleted === true)).toEqual([]);
  } finally {
    rig.close();
  }
});

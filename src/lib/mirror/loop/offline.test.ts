// The pass over a shelf kept only on this device: the device person's offline registry with its
// engine database and offline store (fake IndexedDB), the local transport's door running the
// notes app. What the folder changes reaches the shelf's store, and the store's words the folder.

import "fake-indexeddb/auto";
import * as fs from "node:fs";
import { afterEach, beforeEach, expect, test } from "vitest";
import { MirrorRig } from "./mirrorRig.test-support";

let rig: MirrorRig;
beforeEach(async () => {
  rig = await MirrorRig.open({ offline: true });
});
afterEach(() => rig.close());

test("a folder's notes land in the offline store, and an app note reaches the folder", async () => {
  const id = rig.newId();
  await rig.commit([{ name: "note.create", args: { id, title: "Alpha", folderId: null, content: "from the app\n" } }]);
  rig.write("Beta.md", "from disk\n");
  rig.write("Work/Gamma.md", "deeper\n");
  expect((await rig.settle()).status).toBe("idle");
  expect(rig.ls()).toEqual(["Alpha.md", "Beta.md", "Work/", "Work/Gamma.md"]);
  expect(await rig.notes()).toEqual({ Alpha: "from the app\n", Beta: "from disk\n", Gamma: "deeper\n" });
  const beta = String(rig.note("Beta")?.id);
  expect(await rig.offline?.stored(beta)).toBe("from disk\n");

  // An edit and a removal on disk land too; the removed note is in the trash, its words kept.
  rig.write("Beta.md", "from disk\nagain\n");
  fs.rmSync(rig.p("Alpha.md"));
  expect((await rig.settle()).status).toBe("idle");
  expect(await rig.offline?.stored(beta)).toBe("from disk\nagain\n");
  expect(rig.note("Alpha")?.trashed).toBe(true);
  expect(rig.ls()).toEqual([".trash/", ".trash/Alpha.md", "Beta.md", "Work/", "Work/Gamma.md"]);
});

// The mirror pass over a real folder in a temporary directory and a real device engine running
// the notes app: what a program does to the files reaches the shelf, what the app does reaches
// the files, clashing words are kept, and nothing is lost on the way.

import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { MirrorRig } from "./mirrorRig.test-support";

let rig: MirrorRig;
beforeEach(async () => {
  rig = await MirrorRig.open();
});
afterEach(() => rig.close());

describe("the first steps", () => {
  test("an app note reaches the folder, and a folder note reaches the shelf", async () => {
    const id = rig.newId();
    await rig.commit([{ name: "note.create", args: { id, title: "Alpha", folderId: null, content: "hello\n" } }]);
    rig.write("Beta.md", "from disk\n");
    const result = await rig.settle();
    expect(result.status).toBe("idle");
    expect(rig.ls()).toEqual(["Alpha.md", "Beta.md"]);
    expect(rig.read("Alpha.md")).toBe("hello\n");
    expect(await rig.notes()).toEqual({ Alpha: "hello\n", Beta: "from disk\n" });
  });
});

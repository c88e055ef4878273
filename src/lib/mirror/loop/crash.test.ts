// A crash at any step of a pass loses nothing: a fault is thrown before and after every call the
// pass makes of the shell and of the shelf (after: the disk or the device changed, the pass never
// heard), and the passes after it bring folder and shelf to the same state as a pass that ran
// clean, with nothing left in the staging folder.

import * as fs from "node:fs";
import { describe, expect, test } from "vitest";
import { MirrorRig } from "./mirrorRig.test-support";

async function given(): Promise<MirrorRig> {
  const rig = await MirrorRig.open();
  const make = async (title: string, content: string, folderId: string | null = null): Promise<string> => {
    const id = rig.newId();
    await rig.commit([{ name: "note.create", args: { id, title, folderId, content } }]);
    return id;
  };
  const dir = rig.newId();
  await rig.commit([{ name: "folder.create", args: { id: dir, name: "Dir", parentId: null } }]);
  const keep = await make("Keep", "k1\nk2\n");
  const edit = await make("Edit", "e1\n");
  await make("Gone", "g\n");
  await make("Inner", "i\n", dir);
  expect((await rig.settle()).status).toBe("idle");
  // Both sides change at once.
  await rig.commit([
    { name: "note.rename", args: { id: keep, title: "Kept" } },
    { name: "note.edit", args: { id: edit, content: "e1\napp\n" } },
  ]);
  rig.write("Edit.md", "disk\ne1\n");
  fs.rmSync(rig.p("Gone.md"));
  rig.write("New.md", "n\n");
  rig.write("Dir2/Deep.md", "d\n");
  fs.renameSync(rig.p("Dir/Inner.md"), rig.p("Dir2/Inner.md"));
  return rig;
}

const NOTES = { Kept: "k1\nk2\n", Edit: "disk\ne1\napp\n", "Gone (trashed)": "g\n", New: "n\n", Deep: "d\n", Inner: "i\n" };
const FILES = [".trash/", ".trash/Gone.md", "Dir/", "Dir2/", "Dir2/Deep.md", "Dir2/Inner.md", "Edit.md", "Kept.md", "New.md"];

async function settled(rig: MirrorRig): Promise<void> {
  expect((await rig.settle(8)).status).toBe("idle");
  expect(await rig.notes()).toEqual(NOTES);
  expect(rig.ls()).toEqual(FILES);
  expect(rig.read("Edit.md")).toBe("disk\ne1\napp\n");
  expect(rig.staged()).toEqual([]);
  expect(rig.kept).toEqual([]);
}

describe("a crash at any step", () => {
  test("a clean run reaches the state every crashed run must reach", async () => {
    const rig = await given();
    try {
      await settled(rig);
    } finally {
      rig.close();
    }
  });

  test("a fault at every shell call and every shelf write, before and after it", async () => {
    // How many calls a clean run makes from the changed state.
    const probe = await given();
    const shellBefore = probe.shell.count;
    const appBefore = probe.appCallCount;
    await probe.settle(8);
    const shellCalls = probe.shell.count - shellBefore;
    const appCalls = probe.appCallCount - appBefore;
    probe.close();
    expect(shellCalls).toBeGreaterThan(10);
    expect(appCalls).toBeGreaterThan(3);

    const faults: { side: "shell" | "app"; at: number; when: "before" | "after" }[] = [];
    for (let i = 1; i <= shellCalls; i++) for (const when of ["before", "after"] as const) faults.push({ side: "shell", at: i, when });
    for (let i = 1; i <= appCalls; i++) for (const when of ["before", "after"] as const) faults.push({ side: "app", at: i, when });
    for (const f of faults) {
      const rig = await given();
      try {
        if (f.side === "shell") rig.shell.fault = { at: rig.shell.count + f.at, when: f.when };
        else rig.appFault = { at: rig.appCallCount + f.at, when: f.when };
        const first = await rig.pass();
        if (first.status === "refused") expect(first.why).toMatch(/injected/);
        await settled(rig);
      } catch (e) {
        throw new Error(`fault ${f.when} ${f.side} call ${f.at}: ${e instanceof Error ? e.message : String(e)}`);
      } finally {
        rig.close();
      }
    }
  }, 120_000);

  test("a write cut between moving the old file aside and putting the new one in its place trashes nothing", async () => {
    // The program dies with the file's old words in the staging folder (they match what the step
    // expected) and no file at the note's place: the note is written out again, not taken for a
    // file someone deleted.
    const rig = await MirrorRig.open();
    try {
      const id = rig.newId();
      await rig.commit([{ name: "note.create", args: { id, title: "App", folderId: null, content: "line 0\n" } }]);
      expect((await rig.settle()).status).toBe("idle");
      await rig.commit([{ name: "note.edit", args: { id, content: "line 0\nline 1\n" } }]);
      rig.shell.afterAside = () => {
        rig.shell.afterAside = undefined;
        throw new Error("killed between the two renames");
      };
      expect((await rig.pass()).status).toBe("refused");
      expect(rig.exists("App.md")).toBe(false);
      expect((await rig.settle(8)).status).toBe("idle");
      expect(await rig.notes()).toEqual({ App: "line 0\nline 1\n" });
      expect(rig.ls()).toEqual(["App.md"]);
      expect(rig.read("App.md")).toBe("line 0\nline 1\n");
      expect(rig.staged()).toEqual([]);
      expect(rig.kept).toEqual([]);
    } finally {
      rig.close();
    }
  });
});

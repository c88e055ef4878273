import { describe, expect, it } from "vitest";
import { FakeShell, patterned } from "./fakeShell.test-support";
import { StoredFiles } from "./files";
import { InvokeRoad, SchemeRoad } from "./roads";

const key = "b/" + "c".repeat(64);

async function files(shell: FakeShell, fast: boolean): Promise<StoredFiles> {
  if (!fast) return new StoredFiles(new InvokeRoad(shell), shell);
  const opened = await SchemeRoad.open(shell, "/__tg/road/");
  if (opened.type === "error") throw new Error(opened.error);
  return new StoredFiles(opened.road, shell);
}

for (const fast of [false, true]) {
  describe(fast ? "stored files over the fast road" : "stored files over the invoke road", () => {
    it("writes in slices, commits whole and reads back a page at a time", async () => {
      const shell = new FakeShell();
      const store = await files(shell, fast);
      const bytes = patterned(9 * 1024 * 1024 + 3);
      expect(await store.write(key, bytes)).toEqual({ type: "ok", value: null });
      expect(shell.parts.size).toBe(0);
      const read = await store.read(key);
      expect(read.type === "ok" && Buffer.compare(read.value, bytes)).toBe(0);
      expect(await store.write(key, new Uint8Array())).toEqual({ type: "ok", value: null });
      expect(await store.read(key)).toEqual({ type: "ok", value: new Uint8Array() });
    });

    it("removes the part of an upload that failed", async () => {
      const shell = new FakeShell();
      shell.failCommit = true;
      const store = await files(shell, fast);
      expect(await store.write(key, patterned(10), 3)).toEqual({ type: "error", error: "commit refused" });
      expect(shell.parts.size).toBe(0);
      expect(shell.stored.size).toBe(0);
    });
  });
}

it("passes listedAt only when given", async () => {
  const shell = new FakeShell();
  const seen: unknown[] = [];
  const invoke = shell.invoke.bind(shell);
  shell.invoke = async (command, args) => {
    seen.push([command, args]);
    return invoke(command, args);
  };
  const store = await files(shell, false);
  await store.remove([key]);
  await store.remove([key], [null]);
  expect(seen).toEqual([
    ["files_remove", { rels: [key] }],
    ["files_remove", { rels: [key], listedAt: [null] }],
  ]);
});

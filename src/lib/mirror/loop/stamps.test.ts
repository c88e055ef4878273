// Stamps: the base keeps the stamp a scan gave a note's entry with the words it read there, and
// later scans leave out the words of notes still at their stamps. Whatever writes the file moves
// the stamp, so an edit is never taken for no change, even one that keeps the file's size and
// puts its last-write time back.

import { execFileSync } from "node:child_process";
import * as fs from "node:fs";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { readBase, stampItems, stampsOf, type BaseItem } from "./base";
import { MirrorRig } from "./mirrorRig.test-support";

let rig: MirrorRig;
beforeEach(async () => {
  rig = await MirrorRig.open();
  // No settling time: a stamp as soon as a note is read. `pastChange` stands in for the clock
  // moving on before a file is written again.
  rig.shell.settleNs = 0n;
});
afterEach(() => rig.close());

async function note(title: string, content: string): Promise<string> {
  const id = rig.newId();
  const out = await rig.commit([{ name: "note.create", args: { id, title, folderId: null, content } }]);
  expect(out.refused).toEqual([]);
  return id;
}

/** Waits until the clock is well past the file's last change, so a write now has a later one. */
async function pastChange(rel: string): Promise<void> {
  const changed = fs.statSync(rig.p(rel), { bigint: true }).ctimeNs;
  for (let i = 0; i < 1000 && BigInt(Date.now()) * 1_000_000n <= changed + 20_000_000n; i++) await new Promise((done) => setTimeout(done, 5));
}

/** The scan's record of each note file, by name: whether it came with its words, and its stamp. */
function lastScan(): Record<string, { words: boolean; stamp?: string }> {
  const answer = JSON.parse(rig.shell.lastScan) as { snapshot: { files: Record<string, { name: string; text?: unknown; stamp?: string }> } };
  const out: Record<string, { words: boolean; stamp?: string }> = {};
  for (const f of Object.values(answer.snapshot.files)) out[f.name] = { words: "text" in f, ...(f.stamp !== undefined ? { stamp: f.stamp } : {}) };
  return out;
}

function stampOf(noteId: string): string | undefined {
  return rig.app.base().items.get(noteId)?.stamp;
}

describe("stamps", () => {
  test("once the base has a note's stamp, quiet scans leave its words out and the pass is idle", async () => {
    const alpha = await note("Alpha", "one\n");
    const beta = await note("Beta", "two\n");
    expect(await rig.settle()).toMatchObject({ status: "idle" });
    // Words the pass wrote itself have no stamp until a scan reads them back.
    await rig.pass();
    expect(stampOf(alpha)).toBeDefined();
    expect(stampOf(beta)).toBeDefined();
    expect(await rig.pass()).toMatchObject({ status: "idle" });
    expect(lastScan()).toEqual({ "Alpha.md": { words: false, stamp: stampOf(alpha) }, "Beta.md": { words: false, stamp: stampOf(beta) } });
    expect(await rig.notes()).toEqual({ Alpha: "one\n", Beta: "two\n" });
  });

  test.each([
    ["in place", false],
    ["by a new file renamed over it", true],
  ])("an edit %s that keeps the size and the last-write time is taken in", async (_name, renamed) => {
    const alpha = await note("Alpha", "one\n");
    await rig.settle();
    await rig.pass();
    expect(stampOf(alpha)).toBeDefined();
    await pastChange("Alpha.md");
    const times = rig.p("times");
    fs.writeFileSync(times, "");
    execFileSync("touch", ["-r", rig.p("Alpha.md"), times]);
    const before = fs.statSync(rig.p("Alpha.md"), { bigint: true });
    if (renamed) {
      rig.write(".Alpha.md.swp", "ONE\n");
      fs.renameSync(rig.p(".Alpha.md.swp"), rig.p("Alpha.md"));
    } else rig.write("Alpha.md", "ONE\n");
    execFileSync("touch", ["-r", times, rig.p("Alpha.md")]);
    fs.rmSync(times);
    const after = fs.statSync(rig.p("Alpha.md"), { bigint: true });
    expect([after.size, after.mtimeNs]).toEqual([before.size, before.mtimeNs]);

    expect(await rig.pass()).toMatchObject({ status: "acted" });
    expect(await rig.notes()).toEqual({ Alpha: "ONE\n" });
    expect(lastScan()["Alpha.md"]?.words).toBe(true);
  });

  test("the app's edit written out drops the stamp, and the next scan reads the words and stamps them again", async () => {
    const alpha = await note("Alpha", "one\n");
    await rig.settle();
    await rig.pass();
    const first = stampOf(alpha);
    expect(first).toBeDefined();
    await pastChange("Alpha.md");
    expect((await rig.commit([{ name: "note.edit", args: { id: alpha, baseText: "one\n", content: "one\ntwo\n" } }])).refused).toEqual([]);
    expect(await rig.pass()).toMatchObject({ status: "acted" });
    expect(rig.read("Alpha.md")).toBe("one\ntwo\n");
    expect(stampOf(alpha)).toBeUndefined();
    expect(await rig.pass()).toMatchObject({ status: "idle" });
    expect(lastScan()["Alpha.md"]?.words).toBe(true);
    expect(stampOf(alpha)).toBeDefined();
    expect(stampOf(alpha)).not.toBe(first);
  });

  test("a program's edit taken in keeps the stamp it was read at, so the next scan has nothing to send", async () => {
    const alpha = await note("Alpha", "one\n");
    await rig.settle();
    await rig.pass();
    await pastChange("Alpha.md");
    rig.write("Alpha.md", "one\nfrom a program\n");
    expect(await rig.pass()).toMatchObject({ status: "acted" });
    expect(await rig.body(alpha)).toBe("one\nfrom a program\n");
    expect(rig.app.base().items.get(alpha)?.text).toBe("one\nfrom a program\n");
    expect(stampOf(alpha)).toBe(lastScan()["Alpha.md"]?.stamp);
    await rig.settle();
    expect(lastScan()["Alpha.md"]?.words).toBe(false);
  });

  test("a file too fresh for a stamp sends its words every scan", async () => {
    const alpha = await note("Alpha", "one\n");
    rig.shell.settleNs = 3_600_000_000_000n;
    await rig.settle();
    await rig.pass();
    expect(stampOf(alpha)).toBeUndefined();
    expect(lastScan()["Alpha.md"]).toEqual({ words: true });
  });
});

describe("the base's stamps", () => {
  const E1 = "0123456789abcdef0123456789abcdef";
  const E2 = "fedcba9876543210fedcba9876543210";
  const E3 = "00000000000000000000000000000003";
  const noteItem = (entry: string, text: string, stamp?: string): BaseItem => ({ kind: "note", entry, parent: "@root", name: entry.slice(0, 4) + ".md", sig: "", text, ...(stamp !== undefined ? { stamp } : {}) });

  test("sent: one line per note held at a stamp; an entry two items claim and a stamp of another shape are read again", () => {
    const base = readBase([
      ["a", noteItem(E1, "one", "3:1:2")],
      ["b", noteItem(E2, "two", "3:1:2")],
      ["c", noteItem(E2, "two again", "3:1:2")],
      ["d", noteItem(E3, "three", "3:1 2")],
      ["e", noteItem("not an id", "four", "3:1:2")],
      ["f", { kind: "note", entry: E3, parent: "@root", name: "x.md", sig: "", stamp: "3:1:2" }],
      ["g", { kind: "file", entry: E3, parent: "@root", name: "p.png", sig: "", sha256: "0".repeat(64), size: 3, stamp: "3:1:2" }],
    ]);
    const { known, held } = stampsOf(base);
    expect(known).toBe(E1 + " 3:1:2\n");
    expect(held(E1, "3:1:2")).toBe("one");
    expect(held(E1, "3:1:3")).toBeUndefined();
    expect(held(E2, "3:1:2")).toBeUndefined();
    // A stamp without words is no stamp.
    expect(base.items.get("f")?.stamp).toBeUndefined();
  });

  test("written: an item keeps a stamp only with the words its entry held at that stamp", () => {
    const files = {
      [E1]: { parent: "@root", name: "a.md", text: "one", stamp: "3:1:2", note: true },
      [E2]: { parent: "@root", name: "b.md", text: "two", note: true },
    };
    const writes = { put: { a: noteItem(E1, "one"), b: noteItem(E1, "other words", "3:1:2"), c: noteItem(E2, "two", "9:9:9"), d: noteItem(E3, "three", "3:1:2") } };
    stampItems(writes, files);
    expect(Object.values(writes.put).map((i) => i.stamp)).toEqual(["3:1:2", undefined, undefined, undefined]);
    const unscanned = { put: { a: noteItem(E1, "one", "3:1:2") } };
    stampItems(unscanned, undefined);
    expect(unscanned.put.a.stamp).toBeUndefined();
  });
});

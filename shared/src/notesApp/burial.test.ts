import fc from "fast-check";
import { afterEach, describe, expect, it } from "vitest";
import { applyEntry } from "../engine/apply";
import { jsonBytes } from "../engine/jsonBytes";
import { MemorySource } from "../engine/memorySource.test-support";
import type { Entry, JsonMap } from "../engine/model";
import { BURIER, buryRoot, decidedBy, owedRoots } from "./burial";
import { BuryingDoor } from "./burial.test-support";
import { NOTES_KINDS } from "./kinds";
import { setBuryRoomForTests } from "./mutators/graves";
import { folderRow, noteRow } from "./notesShelf.test-support";

afterEach(() => setBuryRoomForTests(undefined));

const m = (name: string, args: JsonMap, id = "m" + Math.random().toString(36).slice(2)) => ({ id, name, args });
const fork = (id: string, noteId: string, words: string) => ({ kind: "fork", id, values: { deleted: false, noteId, seq: 1 }, texts: { body: words } });
const tombstoned = (entry: Entry): string[] => entry.touched.filter((t) => t.set?.["deleted"] === true && t.kind !== "epitaph").map((t) => t.kind + ":" + t.id);

async function decide(door: BuryingDoor, root: string): Promise<Entry[]> {
  const entries = await door.send([m("bulk.delete", { folders: [root], rootRev: door.rev("folder", root) })]);
  expect(entries[0]?.refused).toBeUndefined();
  expect(decidedBy(entries)).toBe(true);
  return entries;
}

describe("burial", () => {
  it("a trashed folder of 1,200 notes is buried in three pages and a closing pass, its tombstone last", async () => {
    const door = new BuryingDoor();
    const notes = Array.from({ length: 1_200 }, (_, i) => noteRow({ id: "n" + i, title: "N" + i, folderId: "R", body: "words " + i }));
    await door.lay([folderRow("R", { trashed: true }), folderRow("K"), ...notes]);
    await decide(door, "R");
    expect(owedRoots(door.door.source)).toEqual(["R"]);
    expect(await buryRoot("R", door.door.source, door.burier())).toBe("buried");
    expect(door.buried.map((e) => [e.annotations?.["through"], e.annotations?.["buried"]])).toEqual([
      [500, 500],
      [500, 500],
      [200, 200],
      [undefined, undefined],
    ]);
    expect(tombstoned(door.buried.at(-1) as Entry)).toEqual(["folder:R"]);
    expect(door.door.source.row("epitaph", "n7")?.values).toMatchObject({ lastTitle: "N7", lastPath: ["R", "N7"] });
    expect(owedRoots(door.door.source)).toEqual([]);
    expect(door.door.source.row("folder", "K")?.values["deleted"]).toBe(false);
  });

  it("a page leaves a folder that still holds a live note it does not name", async () => {
    const door = new BuryingDoor();
    await door.lay([folderRow("R", { trashed: true }), folderRow("S", { parentId: "R" }), noteRow({ id: "n1", folderId: "S" })]);
    await decide(door, "R");
    const [entry] = await door.send([m("folder.bury", { root: "R", rows: [{ kind: "folder", id: "S" }] })], BURIER, "BURY");
    expect(entry?.annotations).toEqual({ through: 1, buried: 0 });
    expect(door.door.source.row("folder", "S")?.values["deleted"]).toBe(false);
  });

  it("a note with heavy versions is buried over several pages of versions, its tombstone with the last", async () => {
    setBuryRoomForTests({ bytes: 50_000 });
    const door = new BuryingDoor();
    const versions = Array.from({ length: 12 }, (_, i) => fork("n1@v" + String(i).padStart(2, "0"), "n1", "v".repeat(10_000)));
    await door.lay([noteRow({ id: "n1", extra: { trashed: true } }), ...versions]);
    await door.send([m("bulk.delete", { items: { notes: ["n1"] }, revs: { notes: [door.rev("note", "n1")] } })]);
    expect(typeof door.door.source.row("note", "n1")?.values["burying"]).toBe("number");
    expect(await buryRoot("n1", door.door.source, door.burier())).toBe("buried");
    expect(door.buried.length).toBeGreaterThan(3);
    const last = door.buried.at(-1) as Entry;
    expect(tombstoned(last)).toContain("note:n1");
    for (const entry of door.buried.slice(0, -1)) expect(tombstoned(entry)).not.toContain("note:n1");
  });

  it("folder.bury is the burier's alone, and the burier may run nothing else", async () => {
    const door = new BuryingDoor();
    await door.lay([folderRow("R", { trashed: true }), noteRow({ id: "n1", folderId: "R" })]);
    await decide(door, "R");
    const [person] = await door.send([m("folder.bury", { root: "R", last: true })]);
    const [burier] = await door.send([m("note.rename", { id: "n1", title: "X" })], BURIER, "BURY");
    expect([person?.refused, burier?.refused]).toEqual(["no_grant", "no_grant"]);
  });

  it("a burial still finding work after 8 rounds fails with its message and the root keeps burying", async () => {
    setBuryRoomForTests({ bytes: 5_000 });
    const door = new BuryingDoor();
    await door.lay([folderRow("R", { trashed: true }), noteRow({ id: "n1", folderId: "R" }), fork("n1@v1", "n1", "x".repeat(6_000))]);
    await decide(door, "R");
    await expect(buryRoot("R", door.door.source, door.burier())).rejects.toThrow("burial: R still burying after 8 rounds");
    expect(typeof door.door.source.row("folder", "R")?.values["burying"]).toBe("number");
  });

  it("stopped after its first page and run again, it ends as one run would, touching no row twice; lost claims are retried", async () => {
    setBuryRoomForTests({ rows: 4 });
    const build = async (): Promise<BuryingDoor> => {
      const door = new BuryingDoor();
      await door.lay([folderRow("R", { trashed: true }), folderRow("S", { parentId: "R" }), ...Array.from({ length: 10 }, (_, i) => noteRow({ id: "n" + i, folderId: i % 2 === 0 ? "R" : "S" }))]);
      await decide(door, "R");
      return door;
    };
    const whole = await build();
    await buryRoot("R", whole.door.source, whole.burier());
    const halted = await build();
    let pages = 0;
    const burier = halted.burier();
    const counting: typeof burier = async (name, args) => {
      pages++;
      return burier(name, args);
    };
    expect(await buryRoot("R", halted.door.source, counting, { stop: () => pages >= 1 })).toBe("stopped");
    halted.door.loseClaims = 2;
    expect(await buryRoot("R", halted.door.source, halted.burier())).toBe("buried");
    expect(halted.door.source.dump()).toBe(whole.door.source.dump());
    const touched = halted.buried.flatMap(tombstoned);
    expect(new Set(touched).size).toBe(touched.length);
  });

  it("random branches with lowered room end wholly tombstoned, each page in its room, folders after their contents, the root last", async () => {
    const branch = fc.record({
      folders: fc.array(fc.nat(20), { minLength: 1, maxLength: 8 }),
      notes: fc.array(fc.record({ at: fc.nat(20), versions: fc.array(fc.nat(1_500), { maxLength: 3 }), words: fc.nat(1_500) }), { maxLength: 12 }),
      others: fc.array(fc.record({ at: fc.nat(20), kind: fc.constantFrom("file", "action", "view", "spread") }), { maxLength: 6 }),
      rows: fc.integer({ min: 4, max: 9 }),
    });
    await fc.assert(
      fc.asyncProperty(branch, async (plan) => {
        setBuryRoomForTests({ bytes: 12_000, rows: plan.rows });
        const door = new BuryingDoor();
        // Folders five deep at most: each hangs under an earlier one.
        const folders = ["R"];
        const depth = new Map([["R", 0]]);
        const rows: Parameters<BuryingDoor["lay"]>[0] = [folderRow("R", { trashed: true }), folderRow("OUT")];
        plan.folders.forEach((pick, i) => {
          const parents = folders.filter((f) => (depth.get(f) ?? 0) < 4);
          const parent = parents[pick % parents.length] as string;
          const id = "F" + i;
          folders.push(id);
          depth.set(id, (depth.get(parent) ?? 0) + 1);
          rows.push(folderRow(id, { parentId: parent, ...(i % 3 === 0 ? { library: JSON.stringify({ properties: {} }) } : {}) }));
        });
        plan.notes.forEach((note, i) => {
          const id = "N" + i;
          rows.push(noteRow({ id, title: "Note " + i, folderId: folders[note.at % folders.length] as string, body: "b".repeat(note.words) }));
          note.versions.forEach((weight, v) => rows.push(fork(id + "@v" + v, id, "v".repeat(weight))));
        });
        plan.others.forEach((other, i) => {
          const at = folders[other.at % folders.length] as string;
          if (other.kind === "file") rows.push({ kind: "file", id: "FI" + i, values: { deleted: false, title: "f" + i, fileName: "f" + i, folderId: at, ext: "pdf", sha256: "a".repeat(64), size: 1, mime: "application/pdf" } });
          if (other.kind === "action") rows.push({ kind: "action", id: "AC" + i, values: { deleted: false, name: "a" + i, folderId: at, steps: "[]" } });
          if (other.kind === "view") rows.push({ kind: "view", id: "VI" + i, values: { deleted: false, name: "v" + i, libraryId: at, type: "table" } });
          if (other.kind === "spread") rows.push({ kind: "spread", id: "spread:" + at, values: { deleted: false, folderId: at, config: "{}" } });
        });
        await door.lay(rows);
        await decide(door, "R");
        expect(await buryRoot("R", door.door.source, door.burier())).toBe("buried");

        const source = door.door.source;
        const seqOf = new Map<string, number>();
        for (const entry of door.buried) {
          expect(tombstoned(entry).length).toBeLessThanOrEqual(plan.rows);
          expect(jsonBytes(entry)).toBeLessThanOrEqual(12_000);
          for (const name of tombstoned(entry)) seqOf.set(name, entry.seq);
        }
        for (const row of rows) {
          if (row.id === "OUT") continue;
          expect(source.row(row.kind, row.id)?.values["deleted"], row.kind + ":" + row.id).toBe(true);
          if (row.kind !== "fork" && row.kind !== "spread") expect(source.row("epitaph", row.id), "epitaph of " + row.id).toBeDefined();
          const place = row.kind === "folder" ? row.values["parentId"] : row.kind === "view" ? row.values["libraryId"] : row.kind === "fork" ? undefined : row.values["folderId"];
          if (typeof place === "string") expect(seqOf.get("folder:" + place) ?? 0).toBeGreaterThanOrEqual(seqOf.get(row.kind + ":" + row.id) ?? Infinity);
        }
        const last = door.buried.at(-1) as Entry;
        expect(tombstoned(last).at(-1)).toBe("folder:R");
        const replica = new MemorySource(NOTES_KINDS);
        for (const entry of door.door.log) applyEntry(replica, entry, NOTES_KINDS);
        expect(replica.dump()).toBe(source.dump());
      }),
      { numRuns: 40 },
    );
  }, 120_000);
});

// Relation repair over hand-made libraries: what is missing on each side, single-valued
// mirrors, a reader who never writes, refused writes that end the repair, and convergence
// within the bound.

import { describe, expect, test } from "vitest";
import type { CacheRow } from "../../../lib/shelfCache";
import { librariesToRepair, missingMirrorLinks, repairLibrary, REPAIR_ROUND_MAX, type RepairRead, type RepairWrite } from "./relationRepair";
import { rec } from "./tree.fixture.test-support";

// Library A's "p-rel" points to B and is mirrored by B's "p-back" (and the other way).
const A = "0000000000000000000000LA01";
const B = "0000000000000000000000LB01";
const C = "0000000000000000000000LC01";
const def = (props: Record<string, unknown>) => JSON.stringify({ properties: props });
const LIB_A = def({ "p-rel": { type: "relation", relation: { libraryId: B, mirrorKey: "p-back" } } });
const LIB_B = def({ "p-back": { type: "relation", relation: { libraryId: A, mirrorKey: "p-rel" } } });
const LIB_C = def({ "p-one": { type: "relation", relation: { libraryId: A, mirrorKey: "p-single" } } });
const link = (id: string) => "[[" + id + "]]";
const noteId = (prefix: string, i: number) => "0000000000000000" + prefix + String(i).padStart(8, "0");

function shelf(notes: CacheRow[], extraFolders: CacheRow[] = []): { folders: Record<string, CacheRow>; notes: Record<string, CacheRow> } {
  const folders: Record<string, CacheRow> = {
    [A]: rec(A, { name: "A", library: LIB_A }),
    [B]: rec(B, { name: "B", library: LIB_B }),
  };
  for (const f of extraFolders) folders[f.id] = f;
  const byId: Record<string, CacheRow> = {};
  for (const n of notes) byId[n.id] = n;
  return { folders, notes: byId };
}

const readOf = (s: ReturnType<typeof shelf>, may: (folderId: string) => boolean = () => true): RepairRead => ({ ...s, mayChange: may });

describe("missing mirror links", () => {
  const a1 = noteId("AA", 1);
  const a2 = noteId("AA", 2);
  const b1 = noteId("BB", 1);
  const b2 = noteId("BB", 2);
  const s = shelf([
    rec(a1, { folderId: A, properties: { "p-rel": [link(b1), link(b2)] } }),
    rec(a2, { folderId: A, properties: { "p-rel": [link(b1)] } }),
    rec(b1, { folderId: B, rev: 7, properties: { "p-back": [link(a2)] } }),
    rec(b2, { folderId: B, properties: {} }),
  ]);

  test("each note of the mirror library linked to gets the links it lacks", () => {
    expect(missingMirrorLinks(readOf(s), A)).toEqual([
      { noteId: b1, propertyId: "p-back", baseRev: 7, links: [link(a2), link(a1)] },
      { noteId: b2, propertyId: "p-back", baseRev: 1, links: [link(a1)] },
    ]);
    // Repairing B repairs its mirror the other way too: the same writes; B's own links to A are whole.
    expect(missingMirrorLinks(readOf(s), B)).toEqual(missingMirrorLinks(readOf(s), A));
    expect(librariesToRepair(readOf(s))).toEqual([A, B].sort());
  });

  test("a reader who may not change the mirror library writes nothing", () => {
    expect(missingMirrorLinks(readOf(s, (folder) => folder !== B), A)).toEqual([]);
  });

  test("trashed and deleted notes neither link nor get links", () => {
    const t = shelf([rec(a1, { folderId: A, trashed: true, properties: { "p-rel": [link(b1)] } }), rec(b1, { folderId: B, properties: {} }), rec(b2, { folderId: B, deleted: true })]);
    expect(missingMirrorLinks(readOf(t), A)).toEqual([]);
  });

  test("a single-valued mirror is filled only when empty, with the smallest linking id", () => {
    const c1 = noteId("CC", 1);
    const c2 = noteId("CC", 2);
    const c3 = noteId("CC", 3);
    const libA = rec(A, { name: "A", library: def({ "p-single": { type: "relation", relation: { libraryId: C, multi: false, mirrorKey: "p-one" } } }) });
    const t = {
      folders: { [A]: libA, [C]: rec(C, { name: "C", library: LIB_C }) },
      notes: Object.fromEntries(
        [
          rec(c2, { folderId: C, properties: { "p-one": [link(a1)] } }),
          rec(c1, { folderId: C, properties: { "p-one": [link(a1)] } }),
          rec(c3, { folderId: C, properties: { "p-one": [link(a2)] } }),
          rec(a1, { folderId: A, properties: {} }),
          rec(a2, { folderId: A, properties: { "p-single": [link(c2)] } }),
        ].map((n) => [n.id, n]),
      ),
    };
    // a2 already holds c2 (not empty: left as it is); the other way, c2 gains a2 beside a1.
    expect(missingMirrorLinks(readOf(t), C)).toEqual([
      { noteId: a1, propertyId: "p-single", baseRev: 1, links: [link(c1)] },
      { noteId: c2, propertyId: "p-one", baseRev: 1, links: [link(a1), link(a2)] },
    ]);
  });
});

describe("repair rounds", () => {
  function bigShelf(n: number): ReturnType<typeof shelf> {
    const notes: CacheRow[] = [];
    for (let i = 0; i < n; i++) {
      notes.push(rec(noteId("AA", i), { folderId: A, properties: { "p-rel": [link(noteId("BB", i))] } }));
      notes.push(rec(noteId("BB", i), { folderId: B, properties: {} }));
    }
    return shelf(notes);
  }
  const apply = (s: ReturnType<typeof shelf>, writes: readonly RepairWrite[]) => {
    for (const w of writes) s.notes[w.noteId] = rec(w.noteId, { ...s.notes[w.noteId], properties: { [w.propertyId]: [...w.links] } });
  };
  const now = () => Promise.resolve();

  test("converges within its bound, in rounds of at most 500", async () => {
    const s = bigShelf(1_200);
    const sizes: number[] = [];
    const out = await repairLibrary(A, () => readOf(s), async (writes) => {
      sizes.push(writes.length);
      apply(s, writes);
    }, now);
    expect(sizes).toEqual([REPAIR_ROUND_MAX, REPAIR_ROUND_MAX, 200]);
    expect(out).toEqual({ rounds: 3, ended: "complete", written: 1_200 });
    expect(missingMirrorLinks(readOf(s), A)).toEqual([]);
  });

  test("refused writes end the repair after the round that added nothing", async () => {
    const s = bigShelf(10);
    let rounds = 0;
    const out = await repairLibrary(A, () => readOf(s), async () => {
      rounds++;
    }, now);
    expect(rounds).toBe(1);
    expect(out.ended).toBe("stalled");
    const failing = await repairLibrary(A, () => readOf(s), () => Promise.reject(new Error("refused")), now);
    expect(failing).toEqual({ rounds: 1, ended: "stalled", written: 0 });
  });

  test("a round that adds some links but never all stops at its bound", async () => {
    const s = bigShelf(600);
    let round = 0;
    const out = await repairLibrary(A, () => readOf(s), async (writes) => {
      // Each round lands one link only, as if the service refused the rest.
      round++;
      apply(s, writes.slice(0, 1));
    }, now);
    expect(out).toEqual({ rounds: 2, ended: "bound", written: 1_000 });
    expect(round).toBe(2);
  });

  test("a reader never writes", async () => {
    const s = bigShelf(5);
    let writes = 0;
    const out = await repairLibrary(A, () => readOf(s, () => false), async () => {
      writes++;
    }, now);
    expect(out).toEqual({ rounds: 0, ended: "complete", written: 0 });
    expect(writes).toBe(0);
  });
});

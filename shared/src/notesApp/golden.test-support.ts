// Fixed agreement cases of the notes app, the same in every home of the engine: Node, the
// helper host (V8 10.2) and the page's engine. Each case's entries and resulting rows are
// hashed; notesAgreement.golden.json holds the digests, rewritten only by tools/writeNotesGolden.ts
// (npx vite-node tools/writeNotesGolden.ts).
//
// Cases come from a small seeded generator of our own, so that they stay the same whatever
// version of a test library is installed.

import { canonicalJson } from "../canonicalJson";
import { applyEntry } from "../engine/apply";
import type { Kinds, Mutation, Row } from "../engine/model";
import { MemorySource, type PlainStore } from "../engine/memorySource.test-support";
import { runMutations, type Actor, type App, type Mutator } from "../engine/run";
import { hashText, sha256HexUtf8 } from "../hash";
import { relationLinksForIds } from "../library/relations";
import { notesApp } from "./app";
import { NOTES_KINDS } from "./kinds";

export const GOLDEN_TIME = 1_800_000_000_000;

/** mulberry32: a 32-bit seeded generator, small and the same in every engine. */
function generator(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const IDS = ["00000000000000000000000N01", "00000000000000000000000N02", "00000000000000000000000N03", "__proto__", "constructor"];
const FOLDERS = [null, "A", "B", "C", "D", "TR", "L"];
const PIECES = ["a", "b", "word ", "\n", "😀", "é", "\ud800", "line two\n", "`"];
const LIBRARY = JSON.stringify({
  properties: {
    "p-id-01": { type: "serial", name: "ID" },
    "p-rel-01": { type: "relation", name: "Linked", relation: { libraryId: "L", mirrorKey: "p-back-01", multi: true } },
    "p-back-01": { type: "relation", name: "Back", relation: { libraryId: "L", mirrorKey: "p-rel-01", multi: false } },
    "p-t-01": { type: "text", name: "Status" },
  },
  purgedProperties: { "p-old-01": { type: "text", name: "Old" } },
});

export interface GoldenCase {
  name: string;
  rows: { kind: string; id: string; values: Record<string, unknown>; texts?: Record<string, string> }[];
  /** Mutations by the device's view of the shelf once the rows are laid. */
  mutations: (shelf: PlainStore) => Mutation[];
  actor: Actor;
}

function folder(id: string, extra: Record<string, unknown> = {}): GoldenCase["rows"][number] {
  return { kind: "folder", id, values: { deleted: false, name: id, fileName: id, parentId: null, ...extra } };
}

/** The fixed cases: `count` of them from the seed. */
export function goldenCases(count = 24, seed = 20_261_217): GoldenCase[] {
  const random = generator(seed);
  const pick = <T>(list: readonly T[]): T => list[Math.floor(random() * list.length)] as T;
  const words = (): string => {
    let out = "";
    const n = Math.floor(random() * 8);
    for (let i = 0; i < n; i++) out += pick(PIECES);
    return out;
  };
  const cases: GoldenCase[] = [];
  for (let c = 0; c < count; c++) {
    const rows: GoldenCase["rows"] = [
      folder("A"),
      folder("B", { parentId: "A" }),
      folder("C", { parentId: "B" }),
      folder("D", { parentId: "C" }),
      folder("TR", { parentId: "A", trashed: true }),
      folder("L", { library: LIBRARY }),
    ];
    for (const id of IDS) {
      if (random() < 0.2) continue;
      const at = pick(FOLDERS);
      const properties: Record<string, unknown> = random() < 0.5 ? { "p-t-01": pick(["x", "done"]), Free: pick([1, true, "y"]) } : {};
      if (at === "L" && random() < 0.5) properties["p-rel-01"] = relationLinksForIds([pick(IDS.slice(0, 3))]);
      const values: Record<string, unknown> = { deleted: random() < 0.1, title: "T " + id.slice(-3), fileName: "T " + id.slice(-3), folderId: at, createdAt: 1, properties };
      if (at === "L") values["libraryId"] = "L";
      if (random() < 0.2) values["heldFrontmatter"] = "---\na: 1\n---\n";
      rows.push({ kind: "note", id, values, texts: { body: words() } });
    }
    const saves = 1 + Math.floor(random() * 3);
    const plans = Array.from({ length: saves }, () => ({
      id: pick(IDS),
      whole: random() < 0.5,
      stale: random() < 0.3,
      put: words(),
      title: random() < 0.3 ? pick(["New", "", " x "]) : undefined,
      sets: random() < 0.4 ? { "p-t-01": pick(["x", "done"]), "p-rel-01": relationLinksForIds([pick(IDS.slice(0, 3))]) } : undefined,
      folderId: random() < 0.3 ? pick(FOLDERS) : undefined,
      held: random() < 0.15 ? "---\nb: 2\n---\n" : undefined,
    }));
    const actor: Actor = random() < 0.7 ? { uid: "u1", role: "owner" } : { uid: "r1", role: "reader", grants: { "": "content", C: "none" } };
    cases.push({
      name: "case " + String(c + 1).padStart(2, "0"),
      rows,
      actor,
      mutations: (shelf) =>
        plans.map((plan, k) => {
          const row = shelf.row("note", plan.id);
          const rev = row?.texts["body"]?.rev ?? 0;
          const now = shelf.text("note", plan.id, "body") ?? "";
          const baseRev = plan.stale ? Math.max(0, rev - 1) : row === undefined ? 0 : Math.max(row.mrev, rev);
          const change = plan.whole ? { base: { rev, hash: hashText(now) }, whole: now + plan.put } : { base: { text: now, hash: hashText(now) }, edits: [[0, "", plan.put]] };
          const args: Record<string, unknown> = { kind: "note", field: "body", id: plan.id, baseRev, change };
          if (plan.title !== undefined) args["title"] = plan.title;
          if (plan.sets !== undefined) args["sets"] = plan.sets;
          if (plan.folderId !== undefined) args["folderId"] = plan.folderId;
          if (plan.held !== undefined) args["heldFrontmatter"] = plan.held;
          return { id: `g${c + 1}.${k + 1}`, name: "$text", args };
        }),
    });
  }
  return cases;
}

// Rows are laid through the engine's own transaction, as a door would have made them.
const lay: Mutator = (tx, args) => {
  for (const row of args["rows"] as GoldenCase["rows"]) tx.create(row.kind, row.id, row.values, row.texts);
};
const goldenApp: App = { ...notesApp, check: undefined, mutators: { ...notesApp.mutators, "golden.lay": lay } };
const checkedApp: App = { ...notesApp, mutators: { ...notesApp.mutators, "golden.lay": lay } };

function apply(store: PlainStore, entries: readonly { seq: number }[], kinds: Kinds): void {
  for (const entry of entries) applyEntry(store, entry as never, kinds);
}

/** The SHA-256 (hex) of the canonical JSON of a case's entries and resulting rows; a request error counts as its status and code. */
export async function caseDigest(golden: GoldenCase): Promise<string> {
  const store = new MemorySource(NOTES_KINDS);
  const laid = await runMutations(goldenApp, store, { device: "lay", mutations: [{ id: "lay", name: "golden.lay", args: { rows: golden.rows } }] }, { uid: "u1", role: "owner" }, 0, GOLDEN_TIME, undefined, false);
  apply(store, laid.entries, NOTES_KINDS);
  let outcome: unknown;
  try {
    const answer = await runMutations(checkedApp, store, { device: "dev", mutations: golden.mutations(store) }, golden.actor, 1, GOLDEN_TIME + 1, undefined, false);
    apply(store, answer.entries, NOTES_KINDS);
    outcome = { entries: answer.entries };
  } catch (e) {
    const error = e as { status?: unknown; code?: unknown };
    if (typeof error.status !== "number") throw e;
    outcome = { error: [error.status, error.code] };
  }
  const rows: Row[] = [...store.rows.values()].sort((a, b) => (a.kind + "\0" + a.id < b.kind + "\0" + b.id ? -1 : 1));
  const texts = [...store.texts.entries()].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
  return sha256HexUtf8(canonicalJson({ outcome, rows, texts }));
}

/** Every case's digest by name. */
export async function goldenDigests(): Promise<Record<string, string>> {
  const out: Record<string, string> = {};
  for (const golden of goldenCases()) out[golden.name] = await caseDigest(golden);
  return out;
}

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
import { BURIER, burialApp } from "./burial";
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

/** The folders of every case: a chain four deep, a trashed folder and a library. */
function baseFolders(): GoldenCase["rows"] {
  return [folder("A"), folder("B", { parentId: "A" }), folder("C", { parentId: "B" }), folder("D", { parentId: "C" }), folder("TR", { parentId: "A", trashed: true }), folder("L", { library: LIBRARY })];
}

/** The fixed cases: `count` body saves from the seed, then a case or two of every other mutator. */
export function goldenCases(count = 24, seed = 20_261_217): GoldenCase[] {
  return [...saveCases(count, seed), ...mutatorCases(seed + 1)];
}

function saveCases(count: number, seed: number): GoldenCase[] {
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
    const rows = baseFolders();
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
// The door's app that buries: the notes app with folder.bury, which only the burier may run.
const goldenApp: App = { ...burialApp, check: undefined, mutators: { ...burialApp.mutators, "golden.lay": lay } };
const checkedApp: App = { ...burialApp, mutators: { ...burialApp.mutators, "golden.lay": lay } };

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

const OTHER_ROWS: GoldenCase["rows"] = [
  { kind: "note", id: "00000000000000000000000N04", values: { deleted: false, title: "Binned", fileName: "Binned", folderId: null, createdAt: 1, trashed: true, trashToken: "x" }, texts: { body: "gone" } },
  { kind: "file", id: "F1", values: { deleted: false, title: "Plan.pdf", fileName: "Plan", folderId: "A", ext: "pdf", sha256: "a".repeat(64), size: 3, mime: "application/pdf" } },
  { kind: "action", id: "AC1", values: { deleted: false, name: "Act", folderId: "A", steps: "[]" } },
  { kind: "view", id: "V1", values: { deleted: false, name: "Table", fileName: "Table", libraryId: "L", type: "table" } },
  { kind: "filter", id: "FI1", values: { deleted: false, name: "Open", rules: "[]" } },
  { kind: "spread", id: "spread:A", values: { deleted: false, folderId: "A", config: '{"tiles":[]}' } },
  { kind: "folder", id: "R", values: { deleted: false, name: "Branch", fileName: "Branch", parentId: null, trashed: true, burying: 1 } },
  { kind: "folder", id: "RS", values: { deleted: false, name: "Inner", fileName: "Inner", parentId: "R" } },
  { kind: "note", id: "00000000000000000000000N05", values: { deleted: false, title: "Deep", fileName: "Deep", folderId: "RS", createdAt: 1 }, texts: { body: "deep words" } },
  { kind: "fork", id: "00000000000000000000000N05@v1", values: { deleted: false, noteId: "00000000000000000000000N05", seq: 1 }, texts: { body: "older words" } },
];

/** Arguments of each mutator the cases pick from: by row, by items and folders, whole, Undo forms. */
const MUTATOR_ARGS: Readonly<Record<string, readonly Record<string, unknown>[]>> = {
  "note.create": [{ id: "00000000000000000000000N09", title: "Plan", folderId: "L", content: "new", properties: { Status: "x" } }, { id: IDS[0] as string, title: "Again" }],
  "note.rename": [{ id: IDS[0] as string, title: "Plan" }, { id: IDS[1] as string, title: "", baseRev: 1 }],
  "note.setProperties": [{ id: IDS[0] as string, sets: { "p-t-01": "done", Free: 2 }, deletes: ["p-old-01"] }, { id: IDS[2] as string, properties: { "p-rel-01": relationLinksForIds([IDS[0] as string]) }, baseRev: 1 }],
  "note.move": [{ id: IDS[0] as string, folderId: "L" }, { id: IDS[1] as string, folderId: "TR" }],
  "note.setMeta": [{ id: IDS[0] as string, meta: { folded: [1, 2] } }],
  "note.keepWords": [{ id: IDS[0] as string, content: "kept words", reason: "refused" }],
  "note.restoreVersion": [{ id: IDS[0] as string, content: "restored", title: "Back" }],
  "file.create": [{ id: "F2", title: "photo.jpg", sha256: "b".repeat(64), size: 2, ext: "jpg" }],
  "file.rename": [{ id: "F1", title: "Plan.pdf" }, { id: "F1", title: "Report", ext: "svg" }],
  "file.setProperties": [{ id: "F1", sets: { Free: "y" } }],
  "file.move": [{ id: "F1", folderId: "L" }],
  "file.setBytes": [{ id: "F1", sha256: "c".repeat(64), size: 9, baseSha256: "a".repeat(64) }],
  "folder.create": [{ id: "N1", name: "Trash", parentId: null }, { id: "N2", name: "Templates", parentId: "L" }],
  "folder.update": [{ id: "B", parentId: "L" }, { id: "A", name: "Renamed", library: LIBRARY }],
  "action.create": [{ id: "AC2", name: "Go", folderId: "B", steps: "[1]" }],
  "action.update": [{ id: "AC1", name: "Went", baseRev: 1 }],
  "action.move": [{ id: "AC1", folderId: "C" }],
  "view.create": [{ id: "V2", libraryId: "L", name: "Board", type: "board" }],
  "view.update": [{ id: "V1", name: "Renamed", type: "card" }],
  "view.delete": [{ id: "V1" }],
  "filter.create": [{ id: "FI2", name: "Mine", rules: '{"all":[]}' }],
  "filter.update": [{ id: "FI1", name: "Closed" }],
  "filter.delete": [{ id: "FI1" }],
  "spread.update": [{ id: "spread:A", folderId: "A", config: '{"tiles":[{"id":"t1"}]}' }],
  "spread.delete": [{ id: "spread:A" }],
  "settings.propertyTypes": [{ operations: [{ op: "set", name: "Free", hint: { type: "number" } }] }],
  "library.liftSerial": [{ libraryId: "L", key: "p-id-01", last: 40 }],
  "library.numberRows": [{ libraryId: "L", key: "p-id-01", ids: IDS.slice(0, 3) }],
  "bulk.archive": [{ folders: ["B"], items: { notes: IDS.slice(0, 3) }, archived: true }, { items: { notes: IDS.slice(0, 2) }, archived: false, whole: true }],
  "bulk.trash": [{ folders: ["C"], items: { notes: IDS.slice(0, 4), actions: ["AC1"] } }, { folders: ["A"], requireEmpty: true }],
  "bulk.restore": [{ items: { notes: ["00000000000000000000000N04"] }, destination: "B" }, { items: { notes: ["00000000000000000000000N04"] }, whole: true, workspaceGuard: { fields: [] } }],
  "bulk.move": [{ folders: ["C"], items: { notes: IDS.slice(0, 3), files: ["F1"] }, destination: "L" }, { items: { notes: IDS.slice(0, 2) }, destination: null, from: "A", whole: true, workspaceGuard: { fields: [] } }],
  "bulk.delete": [{ items: { notes: ["00000000000000000000000N04"] }, revs: { notes: [1] } }, { folders: ["TR"], rootRev: 1 }],
  "bulk.setProperties": [{ items: { notes: IDS.slice(0, 3), files: ["F1"] }, sets: { "p-t-01": "x" }, renames: { Free: "Other" } }],
  "bulk.setValues": [{ libraryId: "L", key: "p-t-01", values: { [IDS[0] as string]: { from: "x", to: 1 } } }],
};

/** A case or two of every mutator but the body save, and the burier's pages, over one shelf of every kind. */
function mutatorCases(seed: number): GoldenCase[] {
  const random = generator(seed);
  const cases: GoldenCase[] = [];
  const base = (): GoldenCase["rows"] => {
    const rows = baseFolders();
    for (const [i, id] of IDS.entries()) {
      const at = FOLDERS[Math.floor(random() * FOLDERS.length)] as string | null;
      const values: Record<string, unknown> = { deleted: false, title: i % 2 === 0 ? "Plan" : "Idea", fileName: "T " + id.slice(-3), folderId: at, createdAt: 1, properties: { "p-t-01": "x", Free: 1 } };
      if (at === "L") values["libraryId"] = "L";
      rows.push({ kind: "note", id, values, texts: { body: "words of " + i } });
    }
    return [...rows, ...OTHER_ROWS];
  };
  const owner: Actor = { uid: "u1", role: "owner" };
  const reader: Actor = { uid: "r1", role: "reader", grants: { "": "content", A: "structure", C: "none" } };
  let n = 0;
  for (const name of Object.keys(MUTATOR_ARGS)) {
    const options = MUTATOR_ARGS[name] as readonly Record<string, unknown>[];
    const picked = options.filter(() => random() < 0.8);
    const args = picked.length > 0 ? picked : [options[0] as Record<string, unknown>];
    const actor = random() < 0.75 ? owner : reader;
    const c = ++n;
    cases.push({ name: "mutators " + String(c).padStart(2, "0") + " " + name, rows: base(), actor, mutations: () => args.map((a, k) => ({ id: `h${c}.${k + 1}`, name, args: a })) });
  }
  cases.push({
    name: "burial pages",
    rows: base(),
    actor: BURIER,
    mutations: () => [
      { id: "BURY.1.1", name: "folder.bury", args: { root: "R", rows: [{ kind: "note", id: "00000000000000000000000N05" }, { kind: "folder", id: "RS" }] } },
      { id: "BURY.1.2", name: "folder.bury", args: { root: "R", last: true } },
      { id: "BURY.1.3", name: "note.rename", args: { id: IDS[0] as string, title: "Not the burier's" } },
    ],
  });
  cases.push({ name: "burial by a person", rows: base(), actor: { uid: "u1", role: "owner" }, mutations: () => [{ id: "p.1", name: "folder.bury", args: { root: "R", last: true } }] });
  return cases;
}

/** Every case's digest by name. */
export async function goldenDigests(): Promise<Record<string, string>> {
  const out: Record<string, string> = {};
  for (const golden of goldenCases()) out[golden.name] = await caseDigest(golden);
  return out;
}

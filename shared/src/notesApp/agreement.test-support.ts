// Random notes shelves, actors and changes for the agreement tests: the press, the door and
// every replica must land each change alike. Later mutator families add their generators to
// GENERATORS by mutator name.

import fc from "fast-check";
import { hashText } from "../hash";
import type { JsonMap, Mutation } from "../engine/model";
import type { Actor } from "../engine/run";
import { PlainStore, type MemorySource } from "../engine/memorySource.test-support";
import { DOOR_LIMITS, RequestError } from "../engine/model";
import { runMutations } from "../engine/run";
import { relationLinksForIds } from "../library/relations";
import { checkedFixtureApp, folderRow, noteRow, NotesShelf } from "./notesShelf.test-support";

/** Ids a shelf may use, inherited member names among them. */
export const NOTE_IDS = ["00000000000000000000000N01", "00000000000000000000000N02", "00000000000000000000000N03", "__proto__", "constructor"] as const;
export const FOLDER_IDS = ["A", "B", "C", "D", "TR", "AR", "BU"] as const;
/** A note of every shelf that lies in the Trash. */
export const TRASHED_NOTE = "00000000000000000000000N04";
const RELATED = ["00000000000000000000000N01", "00000000000000000000000N02", "00000000000000000000000N03"];

/** The library of the random shelves: ID, purged and formula columns, a two-way and a self-mirrored relation. */
export const LIBRARY = JSON.stringify({
  properties: {
    "p-id-01": { type: "serial", name: "ID" },
    "p-rel-01": { type: "relation", name: "Linked", relation: { libraryId: "L", mirrorKey: "p-back-01", multi: true } },
    "p-back-01": { type: "relation", name: "Back", relation: { libraryId: "L", mirrorKey: "p-rel-01", multi: false } },
    "p-self-01": { type: "relation", name: "Peers", relation: { libraryId: "L", mirrorKey: "p-self-01", multi: true } },
    "p-f-01": { type: "formula", name: "F", formula: "1 + 1" },
    "p-t-01": { type: "text", name: "Status" },
  },
  purgedProperties: { "p-old-01": { type: "text", name: "Old" } },
});

const piece = fc.constantFrom("a", "b", "word ", "\n", "😀", "é", "\ud800", "line two\n", "`");
export const words = fc.array(piece, { maxLength: 10 }).map((p) => p.join(""));
const propertyKey = fc.constantFrom("p-t-01", "p-old-01", "Free", "__proto__", "constructor");
const propertyValue = fc.oneof(fc.constantFrom("x", "y", "", "done"), fc.integer({ min: -3, max: 3 }), fc.boolean());
const properties = fc.dictionary(propertyKey, propertyValue, { maxKeys: 3 });
const held = fc.constantFrom(undefined, "---\na: 1\n---\n", "---\nq: ```\n---\n");

export interface ShelfPlan {
  rows: { kind: string; id: string; values: JsonMap; texts?: Record<string, string> }[];
}

/** A random shelf: folders four deep (trashed, archived, being buried), a library, notes, tombstones and epitaphs. */
export const shelfPlan: fc.Arbitrary<ShelfPlan> = fc
  .record({
    notes: fc.array(
      fc.record({
        id: fc.constantFrom(...NOTE_IDS),
        folder: fc.constantFrom(null, ...FOLDER_IDS, "L"),
        body: words,
        properties,
        links: fc.subarray(RELATED),
        held,
        tomb: fc.integer({ min: 0, max: 5 }).map((n) => n === 0),
      }),
      { minLength: 3, maxLength: 6 },
    ),
    epitaph: fc.option(fc.constantFrom(...NOTE_IDS), { nil: undefined }),
  })
  .map(({ notes, epitaph }) => {
    const rows: ShelfPlan["rows"] = [
      folderRow("A"),
      folderRow("B", { parentId: "A" }),
      folderRow("C", { parentId: "B" }),
      folderRow("D", { parentId: "C" }),
      folderRow("TR", { parentId: "A", trashed: true }),
      folderRow("AR", { archived: true }),
      folderRow("BU", { parentId: "A", burying: 5 }),
      folderRow("L", { library: LIBRARY }),
    ];
    const seen = new Set<string>();
    for (const n of notes) {
      if (seen.has(n.id)) continue;
      seen.add(n.id);
      const inLibrary = n.folder === "L";
      const props: JsonMap = { ...n.properties };
      if (inLibrary && n.links.length > 0) props["p-rel-01"] = relationLinksForIds(n.links);
      const row = noteRow({
        id: n.id,
        body: n.body,
        folderId: n.folder,
        ...(inLibrary ? { libraryId: "L" } : {}),
        properties: props,
        extra: { ...(n.held === undefined ? {} : { heldFrontmatter: n.held }), ...(n.tomb ? { deleted: true } : {}) },
      });
      rows.push(row);
    }
    if (epitaph !== undefined && !seen.has(epitaph)) rows.push({ kind: "epitaph", id: epitaph, values: { deleted: true } });
    // One of every other kind, so that their changes have rows to change.
    rows.push(
      noteRow({ id: TRASHED_NOTE, title: "Binned", extra: { trashed: true, trashToken: "x" } }),
      { kind: "file", id: "F1", values: { deleted: false, title: "Plan.pdf", fileName: "Plan", folderId: "A", ext: "pdf", sha256: "a".repeat(64), size: 3, mime: "application/pdf" } },
      { kind: "action", id: "AC1", values: { deleted: false, name: "Act", folderId: "A", steps: "[]" } },
      { kind: "view", id: "V1", values: { deleted: false, name: "Table", fileName: "Table", libraryId: "L", type: "table" } },
      { kind: "filter", id: "FI1", values: { deleted: false, name: "Open", rules: "[]" } },
      { kind: "spread", id: "spread:A", values: { deleted: false, folderId: "A", config: '{"tiles":[]}' } },
    );
    return { rows };
  });

/** The owner, or a reader with random grants. */
export const actorArb: fc.Arbitrary<Actor> = fc.oneof(
  fc.constant({ uid: "u1", role: "owner" }),
  fc.dictionary(fc.constantFrom("", ...FOLDER_IDS, "L"), fc.constantFrom("none", "content", "structure", "admin"), { maxKeys: 3 }).map((grants) => ({ uid: "r1", role: "reader", grants })),
);

/** How a body save is made. */
export interface TextPlan {
  id: string;
  how: "whole" | "edits" | "sent";
  stale: "fresh" | "stale" | "lost";
  at: number;
  drop: number;
  put: string;
  title?: string;
  sets?: JsonMap;
  deletes?: string[];
  folderId?: string | null;
  libraryId?: string | null;
  held?: string | null;
  guarded: boolean;
}

export const textPlan: fc.Arbitrary<TextPlan> = fc.record(
  {
    id: fc.constantFrom(...NOTE_IDS),
    how: fc.constantFrom("whole" as const, "edits" as const, "sent" as const),
    stale: fc.constantFrom("fresh" as const, "fresh" as const, "stale" as const, "lost" as const),
    at: fc.nat(20),
    drop: fc.nat(3),
    put: words,
    title: fc.constantFrom("Title", " spaced ", ""),
    sets: properties,
    deletes: fc.array(propertyKey, { maxLength: 2 }),
    folderId: fc.constantFrom(undefined, undefined, null, ...FOLDER_IDS, "L", "gone"),
    libraryId: fc.constantFrom(null, "L"),
    held: fc.constantFrom(undefined, undefined, undefined, null, "---\nb: 2\n---\n", "---\r\nbad\r\n---\r\n"),
    guarded: fc.integer({ min: 0, max: 5 }).map((n) => n === 0),
  },
  { requiredKeys: ["id", "how", "stale", "at", "drop", "put", "guarded"] },
);

let counter = 0;

/** A body save of the plan over the shelf as it stands (a stale one over the note's oldest reachable words). */
export function textMutation(plan: TextPlan, shelf: MemorySource): Mutation {
  // Aim at a note the shelf holds: the planned one, else the next one that is there.
  const start = NOTE_IDS.indexOf(plan.id as (typeof NOTE_IDS)[number]);
  let id = plan.id;
  for (let i = 0; i < NOTE_IDS.length; i++) {
    const candidate = NOTE_IDS[(start + i) % NOTE_IDS.length] as string;
    if (shelf.row("note", candidate) !== undefined) {
      id = candidate;
      break;
    }
  }
  plan = { ...plan, id };
  const row = shelf.row("note", plan.id);
  const now = shelf.text("note", plan.id, "body") ?? "";
  const bodyRev = row?.texts["body"]?.rev ?? 0;
  let rev = bodyRev;
  let words = now;
  if (plan.stale !== "fresh" && bodyRev > 1) {
    let oldest = bodyRev;
    while (oldest > 1 && shelf.textAt("note", plan.id, "body", oldest - 1) !== null) oldest--;
    rev = oldest;
    words = shelf.textAt("note", plan.id, "body", oldest) ?? now;
  }
  const at = Math.min(plan.at, words.length);
  const base = plan.how === "sent" ? { text: words, hash: hashText(words) } : { rev, hash: plan.stale === "lost" ? hashText(words + "lost") : hashText(words) };
  const change = plan.how === "edits" ? { base, edits: [[at, words.slice(at, at + plan.drop), plan.put]] } : { base, whole: words + plan.put };
  const args: JsonMap = { kind: "note", field: "body", id: plan.id, baseRev: plan.stale === "fresh" ? (row === undefined ? 0 : rowRev(row)) : rev, change };
  if (plan.stale === "lost") args["lost"] = true;
  for (const key of ["title", "sets", "deletes", "folderId", "libraryId"] as const) if (plan[key] !== undefined) args[key] = plan[key];
  if (plan.held !== undefined) args["heldFrontmatter"] = plan.held;
  if (plan.guarded) args["workspaceGuard"] = { fields: [{ path: ["title"], value: row?.values["title"] ?? null }] };
  return { id: "t" + ++counter, name: "$text", args };
}

function rowRev(row: { mrev: number; texts: Record<string, { rev: number }> }): number {
  let seq = row.mrev;
  for (const field of Object.keys(row.texts)) seq = Math.max(seq, row.texts[field]?.rev ?? 0);
  return seq;
}

/** Generators of changes by mutator name. */
export const GENERATORS: Readonly<Record<string, (shelf: MemorySource) => fc.Arbitrary<Mutation>>> = {
  $text: (shelf) => textPlan.map((plan) => textMutation(plan, shelf)),
};

export const AGREEMENT_TIME = 1_800_000_000_000;

export async function shelfFrom(plan: ShelfPlan): Promise<NotesShelf> {
  const shelf = new NotesShelf();
  await shelf.put(...plan.rows);
  return shelf;
}

/** The store's rows and texts as a plain store of their own. */
export function copyOf(source: MemorySource): PlainStore {
  const out = new PlainStore();
  for (const [k, r] of source.rows) out.rows.set(k, r);
  for (const [k, t] of source.texts) out.texts.set(k, t);
  return out;
}

/** The door's run (or the press's) with its check; a request error of the given set answers undefined. */
export async function doorRun(shelf: NotesShelf, mutations: Mutation[], requestErrors: ReadonlySet<string>, actor: Actor = { uid: "u1", role: "owner" }, atPress = false) {
  try {
    return await runMutations(checkedFixtureApp, shelf.source, { device: "dev", mutations, limits: atPress ? undefined : DOOR_LIMITS }, actor, shelf.seq, AGREEMENT_TIME, undefined, atPress);
  } catch (e) {
    if (e instanceof RequestError && requestErrors.has(`${e.status} ${e.code}`)) return undefined;
    throw e;
  }
}

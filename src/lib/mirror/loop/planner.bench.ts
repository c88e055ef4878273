// Planning a quiet pass (nothing changed on either side) over 10,000 notes in 100 folders,
// beside the reference: `JSON.parse` of the scan answer the plan is made from. The plan is the
// folder's changes against the base (it reads no words, and a quiet folder needs no layout); the
// layout of the records, which the app-to-disk side builds every pass, is measured beside them.

import { bench, describe } from "vitest";
import { readBase, type BaseItem } from "./base";
import { layoutOfRecords, noteFileText, type Rec } from "./layout";
import { planDiskToApp } from "./planner";

const OPTS = { time: 3000, warmupIterations: 5, warmupTime: 500 };
const NOTES = 10_000;
const FOLDERS = 100;
const BODY = "A line of a note with a few words in it, and a [[link]].\n".repeat(16);

const hex = (n: number, width = 32): string => n.toString(16).padStart(width, "0");
const contentHashOf = (i: number): string => hex(i, 64);
const folders: Rec[] = [];
const notes: Rec[] = [];
const base: [string, BaseItem][] = [];
const dirs: Record<string, unknown> = {};
const files: Record<string, unknown> = {};
for (let f = 0; f < FOLDERS; f++) {
  const id = "F" + String(f).padStart(25, "0");
  folders.push(Object.freeze({ id, name: "Folder " + f, fileName: "Folder " + f, parentId: null }));
  dirs[hex(1_000_000 + f)] = { parent: "@root", name: "Folder " + f };
  base.push([id, { kind: "folder", entry: hex(1_000_000 + f), parent: "@root", name: "Folder " + f, sig: "" }]);
}
for (let i = 0; i < NOTES; i++) {
  const id = "N" + String(i).padStart(25, "0");
  const folderId = folders[i % FOLDERS]?.id as string;
  const rec: Rec = { id, title: "Note " + i, fileName: "Note " + i, folderId, contentHash: contentHashOf(i), properties: { status: "draft" } };
  notes.push(Object.freeze(rec));
  const text = noteFileText(rec, BODY + i + "\n");
  const parent = hex(1_000_000 + (i % FOLDERS));
  files[hex(i + 1)] = { parent, name: "Note " + i + ".md", text, note: true };
  base.push([id, { kind: "note", entry: hex(i + 1), parent, name: "Note " + i + ".md", sig: "", text }]);
}
const records = { notes, folders, files: [] };
const stored = readBase(base);
// Signatures as a quiet base holds them.
for (const item of layoutOfRecords(records, stored.items).items.values()) {
  const b = stored.items.get(item.id);
  if (b !== undefined) b.sig = item.sig;
}
const snapshot = { dirs, files } as never;
const ANSWER = JSON.stringify({ status: "quiet", root: hex(7), snapshot: { dirs, files } });

describe("a quiet 10,000-note folder", () => {
  bench("planDiskToApp", () => {
    const plan = planDiskToApp({ snapshot, base: stored, layout: () => layoutOfRecords(records, stored.items), shown: () => undefined, newId: () => "x", trashToken: () => "t", noteCap: 5_000_000, device: "", day: "2026-01-01" });
    if (plan.changes.length > 0 || plan.needs.size > 0) throw new Error("a quiet folder planned changes");
  }, OPTS);
  bench("layout alone", () => void layoutOfRecords(records, stored.items), OPTS);
  bench("JSON.parse of the scan answer (reference)", () => void JSON.parse(ANSWER), OPTS);
});

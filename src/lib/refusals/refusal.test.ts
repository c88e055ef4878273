// The pure rules of kept refusals: the rescue reason, the person's own typing, the words kept
// (later refusals laid over) and whether they are worth keeping, and the Rescued text.

import { describe, expect, test } from "vitest";
import { readNoteFile } from "../../../shared/src/codec/noteFile";
import type { Pend } from "../../../shared/src/engine/disk/contract";
import { actionMarkdown, fenceFor, rescuedFolderPath, rescuedMarkdown, type PathRows } from "./markdown";
import { actionMade, effectiveReason, reasonWord, rescueReasonOf, writtenInEditor, type ReasonFacts } from "./refusal";
import { refusedWordsOf, worthKeeping, type RefusedWords } from "./words";

let k = 0;
function pend(name: string, args: Record<string, unknown>, over: Partial<Pend> = {}): Pend {
  k++;
  return { k, mid: "d." + k, name, args: args as Pend["args"], state: "unsent", at: 1000 + k, ...over };
}
const save = (id: string, mine: string, over: Partial<Pend> = {}, args: Record<string, unknown> = {}): Pend =>
  pend("$text", { ...args }, { text: { kind: "note", id, field: "body", mine, base: { rev: 1, hash: "h" }, baseText: "" }, ...over });
const app = (command: string) => ({ application: { operation: { command } } });

describe("the rescue reason", () => {
  const folders: Record<string, Pend> = {
    F1: pend("folder.create", { id: "F1", parentId: "F0" }, { reason: "deleted" }),
    F0: pend("folder.create", { id: "F0", parentId: null }, { reason: "too_large" }),
    L1: pend("folder.create", { id: "L1", parentId: "L2" }, { reason: "deleted" }),
    L2: pend("folder.create", { id: "L2", parentId: "L1" }, { reason: "deleted" }),
    D1: pend("folder.create", { id: "D1", parentId: null }, { reason: "deleted" }),
  };
  const facts: ReasonFacts = { noteGone: (id) => id === "gone", folderCreation: (id) => folders[id] };
  const cases: { name: string; word: string; making: boolean; note?: string; folder?: string | null; want: string }[] = [
    { name: "no_grant", word: "no_grant", making: false, want: "no_access" },
    { name: "read_only on a creation", word: "read_only", making: true, want: "no_access" },
    { name: "owner_only", word: "owner_only", making: false, want: "no_access" },
    { name: "an edit refused deleted", word: "deleted", making: false, want: "deleted" },
    { name: "an edit of a note known gone, refused otherwise", word: "stale", making: false, note: "gone", want: "deleted" },
    { name: "a creation refused deleted in a live folder", word: "deleted", making: true, folder: "X", want: "folder_deleted" },
    { name: "a creation in a folder whose own creation was refused deleted", word: "deleted", making: true, folder: "D1", want: "folder_deleted" },
    { name: "the walk up meets a creation refused for another reason", word: "deleted", making: true, folder: "F1", want: "not_made" },
    { name: "a folder loop ends the walk", word: "deleted", making: true, folder: "L1", want: "folder_deleted" },
    { name: "a creation refused otherwise", word: "nope", making: true, want: "not_made" },
    { name: "an edit refused otherwise", word: "too_large", making: false, want: "not_taken" },
  ];
  test.each(cases)("$name → $want", ({ word, making, note, folder, want }) => {
    expect(rescueReasonOf(word, making, note ?? "n", folder ?? null, facts)).toBe(want);
  });

  test("the word is the part before the first colon; an atomic member takes its group's own reason, else its fault", () => {
    expect(reasonWord("deleted:folder F")).toBe("deleted");
    expect(reasonWord("a:b:c")).toBe("a");
    const group = { id: "G", index: 0, of: 2 };
    const own = pend("note.create", { id: "n1" }, { reason: "too_large", atomic: group });
    const member = pend("note.create", { id: "n2" }, { reason: "atomic", atomic: { ...group, index: 1 } });
    expect(effectiveReason(member, [own, member])).toBe("too_large");
    const alone = pend("note.create", { id: "n3" }, { reason: "atomic", atomic: { id: "H", index: 1, of: 2 }, local: { groupFault: "deleted:x" } });
    expect(effectiveReason(alone, [alone])).toBe("deleted");
  });
});

describe("the person's own typing", () => {
  const cases: { name: string; p: Pend; want: boolean }[] = [
    { name: "a body save with no command", p: save("n", "w"), want: true },
    { name: "a body save by editor.save", p: save("n", "w", { local: app("editor.save") }), want: true },
    { name: "a body save by an import", p: save("n", "w", { local: app("notes.import") }), want: false },
    { name: "a body save an action made", p: save("n", "w", { stamps: { cause: "action:1" } }), want: false },
    { name: "keepWords", p: pend("note.keepWords", { id: "n" }), want: true },
    { name: "a rename by editor.save", p: pend("note.rename", { id: "n", title: "T" }, { local: app("editor.save") }), want: true },
    { name: "a rename from the tree", p: pend("note.rename", { id: "n", title: "T" }, { local: app("notes.rename") }), want: false },
    { name: "a creation by editor.promote", p: pend("note.create", { id: "n" }, { local: app("editor.promote") }), want: true },
    { name: "a creation from a template", p: pend("note.create", { id: "n" }, { local: app("templates.use") }), want: false },
    { name: "a remade creation carrying typed words", p: pend("note.create", { id: "n" }, { stamps: { cause: "action:1" }, local: { writtenIn: true } }), want: true },
  ];
  test.each(cases)("$name → $want", ({ p, want }) => expect(writtenInEditor(p)).toBe(want));

  test("an action run's cause is {action, step}; a library restore's is not an action", () => {
    expect(actionMade(pend("note.create", { id: "n" }, { stamps: { cause: { action: "A1", step: 0 } } }))).toBe(true);
    expect(actionMade(pend("note.create", { id: "n" }, { stamps: { cause: { restore: "L", toSeq: 3, step: 1 } } }))).toBe(false);
    expect(actionMade(pend("note.create", { id: "n" }))).toBe(false);
  });
});

describe("the words kept", () => {
  test("later refusals are laid over in order: title, properties, sets and deletes, words", () => {
    const first = save("n", "first words", {}, { title: "First" });
    const later = [
      pend("note.setProperties", { id: "n", sets: { a: "x", b: 2 }, deletes: ["old"] }),
      pend("note.rename", { id: "n", title: "Second" }),
      save("n", "last words"),
    ];
    const words = refusedWordsOf("n", first, later, { title: "Stored", body: "stored", properties: { old: "gone", keep: "k" }, folderId: "F" });
    expect(words).toEqual({ noteId: "n", title: "Second", content: "last words", properties: { keep: "k", a: "x", b: 2 }, folderId: "F" });
  });

  test("setProperties keeps only the text values it sets; a rename keeps no words", () => {
    expect(refusedWordsOf("n", pend("note.setProperties", { id: "n", sets: { a: "t", n: 3 } }), [], { title: "T", body: "b" })).toEqual({ noteId: "n", title: "T", content: "", properties: { a: "t" }, folderId: null });
    expect(refusedWordsOf("n", pend("note.rename", { id: "n", title: "New" }), [], { title: "T", body: "b" }).content).toBe("");
  });

  test("text set under a property named as an inherited member is kept, first or laid over", () => {
    // Stored changes are read back from JSON, where "__proto__" is a member like any other.
    const sets = JSON.parse('{"__proto__":"proto words","constructor":"maker words","toString":"told","n":3}') as Record<string, unknown>;
    const first = refusedWordsOf("n", pend("note.setProperties", { id: "n", sets }), [], { title: "T", body: "b" });
    expect(Object.getPrototypeOf(first.properties)).toBe(Object.prototype);
    expect(Object.entries(first.properties ?? {})).toEqual([["__proto__", "proto words"], ["constructor", "maker words"], ["toString", "told"]]);
    expect(worthKeeping(first, undefined, false)).toBe(true);
    const laidOver = refusedWordsOf("n", save("n", ""), [pend("note.setProperties", { id: "n", sets })], { title: "T", body: "" });
    expect(Object.entries(laidOver.properties ?? {})).toEqual([["__proto__", "proto words"], ["constructor", "maker words"], ["toString", "told"], ["n", 3]]);
  });

  const base: RefusedWords = { noteId: "n", title: "", content: "", folderId: null };
  const definition = { properties: { t: { type: "text" }, n: { type: "number" } }, views: [] } as never;
  const worth: { name: string; words: RefusedWords; typed?: boolean; inLibrary?: boolean; want: boolean }[] = [
    { name: "blank words", words: { ...base, content: " \n\t" }, want: false },
    { name: "content", words: { ...base, content: "x" }, want: true },
    { name: "a held block", words: { ...base, heldFrontmatter: "---\na: 1\n---\n" }, want: true },
    { name: "a text property outside a library", words: { ...base, properties: { any: "text" } }, want: true },
    { name: "a number outside a library", words: { ...base, properties: { any: 3 } }, want: false },
    { name: "a text column of the library", words: { ...base, properties: { t: "words" } }, inLibrary: true, want: true },
    { name: "a number column of the library", words: { ...base, properties: { n: "12" } }, inLibrary: true, want: false },
    { name: "an inherited name is no column", words: { ...base, properties: { constructor: "x" } }, inLibrary: true, want: false },
    { name: "a typed title", words: { ...base, title: "Groceries" }, typed: true, want: true },
    { name: "a typed Untitled", words: { ...base, title: " Untitled " }, typed: true, want: false },
    { name: "a title not typed", words: { ...base, title: "Groceries" }, want: false },
  ];
  test.each(worth)("worth keeping: $name → $want", ({ words, typed, inLibrary, want }) => {
    expect(worthKeeping(words, inLibrary === true ? definition : undefined, typed === true)).toBe(want);
  });
});

describe("the Rescued text", () => {
  const rows: PathRows = {
    folder: (id) => ({ A: { name: "Area", parentId: null }, B: { name: "Bin", parentId: "A" }, X: { name: "Old", parentId: null, deleted: true } })[id],
    note: (id) => ({ "0000000000000000000000K001": { title: "Linked", fileName: "Linked.md", folderId: "B" } })[id],
  };

  test("links become paths of the shelf; properties become front matter; a held block stays as it was", () => {
    const words: RefusedWords = { noteId: "n", title: "T", content: "see [[0000000000000000000000K001|it]] and [[0000000000000000000000Z009]]\n", properties: { topic: "[[0000000000000000000000K001]]" }, folderId: null };
    const text = rescuedMarkdown(words, rows);
    expect(text).toContain("[[Area/Bin/Linked|it]]");
    expect(text).toContain("[[0000000000000000000000Z009]]");
    const read = readNoteFile(text, { linksAsPaths: true });
    expect(read).toMatchObject({ kind: "document", properties: { topic: "[[Area/Bin/Linked]]" } });
    const held = rescuedMarkdown({ ...words, heldFrontmatter: "---\nodd: [unclosed\n---\n" }, rows);
    expect(held.startsWith("---\nodd: [unclosed\n---\nsee ")).toBe(true);
  });

  test("an action is one json block whose fence is longer than any run of backticks inside", () => {
    expect(fenceFor("no ticks")).toBe("```");
    expect(fenceFor("a ```` b")).toBe("`````");
    const text = actionMarkdown({ name: "Run ````", rank: 2, steps: [{ op: "x" }] });
    expect(text.startsWith("`````json\n{\n  \"format\": 1,\n  \"name\": \"Run ````\"")).toBe(true);
    expect(text.endsWith("\n`````\n")).toBe(true);
  });

  test("folder paths: live names, the epitaph's path, else a walk up through names still found", () => {
    expect(rescuedFolderPath("B", rows, undefined, { nameOf: () => undefined })).toBe("Area / Bin");
    expect(rescuedFolderPath("X", rows, ["Gone", "Sub", "Note"], { nameOf: () => undefined })).toBe("Gone / Sub");
    const names = { nameOf: (id: string) => ({ X: { name: "Old", parentId: "Y" }, Y: { name: "Older", parentId: "Z" }, Z: undefined })[id] };
    expect(rescuedFolderPath("X", rows, undefined, names)).toBe("Older / Old");
    const loop = { nameOf: (id: string) => ({ name: id, parentId: id === "P" ? "Q" : "P" }) };
    expect(rescuedFolderPath("P", rows, undefined, loop)).toBe("Q / P");
    expect(rescuedFolderPath(null, rows, undefined, loop)).toBe("");
  });
});

// Words are never lost, as a property through the double: random typing on A (creations with
// typed titles, saves with lone surrogates), A offline and back, B deleting notes and the folder
// for good, A made a reader and an owner again, the door refusing "$text", "note.create" and
// "note.keepWords" at random, A restarting. Once everything settles, the last words A saved of
// every note it still owed stand whole in the live note, a refused version of it or a Rescued
// entry; no entry holds words A never typed; no refusal of A's typing is left kept.

import fc from "fast-check";
import { afterAll, beforeAll, expect, test } from "vitest";
import { readNoteFile } from "../../shared/src/codec/noteFile";
import { wellFormedText } from "../../shared/src/engine/edits";
import { commitLocal } from "../../src/lib/localCommit";
import { noteOfForTests } from "../../src/lib/refusals/testing.test-support";
import type { RescuedEntry } from "../../src/lib/rescued";
import { shelfCacheBridge, shelfCaches } from "../../src/lib/shelfCache";
import { cacheDeviceOf } from "../../src/lib/shelfCache/device.test-support";
import { bDoes, engineOn, freshKeeper, id, open, refuse, shelfRecord, startWords, stopWords, store, syncA, type Both } from "./refusedWords.test-support";
import type { ServiceDouble } from "./serviceDouble";

let double: ServiceDouble;
beforeAll(async () => {
  double = await startWords("0PR0P");
});
afterAll(stopWords);

/** Runs of the property: 25, or as the environment asks, to replay a failure
 * (TG_PROPERTY_SEED, TG_PROPERTY_PATH from its report) or to hunt longer (TG_PROPERTY_RUNS). */
function propertyRuns(): fc.Parameters<unknown> {
  const env = process.env;
  const seed = env["TG_PROPERTY_SEED"];
  const path = env["TG_PROPERTY_PATH"];
  return {
    numRuns: Number(env["TG_PROPERTY_RUNS"] ?? "") || 25,
    ...(seed !== undefined && seed !== "" ? { seed: Number(seed) } : {}),
    ...(path !== undefined && path !== "" ? { path } : {}),
    verbose: true,
  };
}

const NOTES = [id("P", 1), id("P", 2), id("P", 3)];
const FOLDER = id("F", 9);
const words = fc.constantFrom("plain words\n", "lone \ud800 half\n", "emoji \u{1F600}\n", "a\u0000b\n", "", "  \n");
const title = fc.constantFrom("Groceries", "", "Untitled", "constructor", "T\u0001");

type Step =
  | { t: "save"; note: number; words: string }
  | { t: "create"; note: number; title: string; words: string; inFolder: boolean }
  | { t: "sync" }
  | { t: "offline" }
  | { t: "deleteNote"; note: number }
  | { t: "deleteFolder" }
  | { t: "reader" }
  | { t: "owner" }
  | { t: "refuse"; name: "$text" | "note.create" | "note.keepWords" }
  | { t: "clear" }
  | { t: "restart" };

const step: fc.Arbitrary<Step> = fc.oneof(
  { weight: 4, arbitrary: fc.record({ t: fc.constant("save" as const), note: fc.integer({ min: 0, max: 5 }), words }) },
  { weight: 2, arbitrary: fc.record({ t: fc.constant("create" as const), note: fc.integer({ min: 3, max: 5 }), title, words, inFolder: fc.boolean() }) },
  { weight: 3, arbitrary: fc.constant({ t: "sync" as const }) },
  { weight: 1, arbitrary: fc.constant({ t: "offline" as const }) },
  { weight: 1, arbitrary: fc.record({ t: fc.constant("deleteNote" as const), note: fc.integer({ min: 0, max: 5 }) }) },
  { weight: 1, arbitrary: fc.constant({ t: "deleteFolder" as const }) },
  { weight: 1, arbitrary: fc.constant({ t: "reader" as const }) },
  { weight: 1, arbitrary: fc.constant({ t: "owner" as const }) },
  { weight: 1, arbitrary: fc.record({ t: fc.constant("refuse" as const), name: fc.constantFrom("$text" as const, "note.create" as const, "note.keepWords" as const) }) },
  { weight: 1, arbitrary: fc.constant({ t: "clear" as const }) },
  { weight: 1, arbitrary: fc.constant({ t: "restart" as const }) },
);

const noteId = (n: number): string => (n < 3 ? (NOTES[n] as string) : id("Q", n));

function bodyOf(markdown: string | undefined): string {
  const read = readNoteFile(markdown ?? "");
  // The reader refuses a NUL as binary: such words were written with no front matter, as they are.
  return read.kind === "document" ? read.body : (markdown ?? "");
}

/** Every set of words an entry holds. */
function entryWords(entry: RescuedEntry): string[] {
  return [bodyOf(entry.markdown), ...(entry.earlier ?? []).map((w) => bodyOf(w.markdown))];
}

async function restartA(both: Both): Promise<Both> {
  both.detach();
  const a = await engineOn(both.shelf, both.aDevice, false);
  shelfCacheBridge.attach(both.shelf, cacheDeviceOf(a));
  await shelfCacheBridge.hydrate(both.shelf);
  return { ...both, a, detach: () => shelfCacheBridge.detach(both.shelf) };
}

/** Whether A still owes something of the note: a change not yet landed, or a kept refusal. */
function owes(both: Both, note: string): boolean {
  return [...both.a.pending().filter((p) => p.state !== "done"), ...both.a.refused()].some((p) => noteOfForTests(p) === note);
}

test("whatever the door refuses and B deletes, the words A saved are kept somewhere", async () => {
  await fc.assert(
    fc.asyncProperty(fc.array(step, { minLength: 3, maxLength: 14 }), async (steps) => {
      freshKeeper();
      let both = await open();
      await bDoes(both, "folder.create", { id: FOLDER, name: "Box", parentId: null });
      for (const [i, n] of NOTES.entries()) await commitLocal("note.create", { id: n, title: "Seed " + i, content: "seed\n", folderId: null }, { shelfId: both.shelf });
      await syncA(both);
      /** Note -> the last words and title A saved while it still owed them. */
      const last = new Map<string, { words: string; title?: string }>();
      const typed = new Map<string, Set<string>>();
      const remember = (note: string, w: string, t?: string): void => {
        last.set(note, t === undefined ? { ...last.get(note), words: w } : { words: w, title: t });
        let set = typed.get(note);
        if (set === undefined) typed.set(note, (set = new Set()));
        set.add(wellFormedText(w));
      };
      let online = true;
      let folderGone = false;
      const inFolder = new Set<string>();
      for (const s of steps) {
        if (s.t === "save") {
          const note = noteId(s.note);
          const out = await commitLocal("note.edit", { id: note, content: s.words }, { shelfId: both.shelf });
          if (out.kind === "applied") remember(note, s.words);
        } else if (s.t === "create") {
          const note = noteId(s.note);
          const folderId = s.inFolder && !folderGone ? FOLDER : null;
          const out = await commitLocal("note.create", { id: note, title: s.title, content: s.words, folderId }, { shelfId: both.shelf });
          if (out.kind === "applied") {
            remember(note, s.words, s.title);
            if (folderId !== null) inFolder.add(note);
          }
        } else if (s.t === "sync") {
          online = true;
          await syncA(both);
        } else if (s.t === "offline") online = false;
        else if (s.t === "deleteNote" || s.t === "deleteFolder") {
          await both.b.pull();
          const gone = s.t === "deleteNote" ? [noteId(s.note)] : [...inFolder];
          try {
            if (s.t === "deleteNote") {
              const note = noteId(s.note);
              if (both.b.ackedRow("note", note)?.values["deleted"] !== false) continue;
              await bDoes(both, "bulk.trash", { items: { notes: [note] } });
              await both.b.pull();
              await bDoes(both, "bulk.delete", { items: { notes: [note] }, revs: { notes: [shelfRecord(both.b, "note", note).rev] } });
            } else {
              if (folderGone) continue;
              await bDoes(both, "bulk.trash", { folders: [FOLDER] });
              await both.b.pull();
              await bDoes(both, "bulk.delete", { folders: [FOLDER], rootRev: shelfRecord(both.b, "folder", FOLDER).rev });
              folderGone = true;
            }
          } catch {
            continue;
          }
          // Words that had landed before B deleted them went with B's deletion: only owed words must stay.
          for (const note of gone) if (!owes(both, note)) last.delete(note);
        } else if (s.t === "reader") double.ctl.setMember({ shelf: both.shelf, uid: "u1", role: "reader" });
        else if (s.t === "owner") double.ctl.setMember({ shelf: both.shelf, uid: "u1", role: "owner" });
        else if (s.t === "refuse") refuse(s.name, "nope");
        else if (s.t === "clear") double.ctl.clearFaults();
        else if (s.t === "restart") both = await restartA(both);
        if (online && s.t !== "sync" && s.t !== "offline") await syncA(both);
      }
      // Everything settles: the door takes what it takes, A is an owner again and online.
      double.ctl.clearFaults();
      double.ctl.setMember({ shelf: both.shelf, uid: "u1", role: "owner" });
      for (let round = 0; round < 8; round++) {
        await syncA(both);
        if (both.a.pending().every((p) => p.state === "done") && both.a.refused().every((p) => !["$text", "note.create", "note.keepWords"].includes(p.name))) break;
      }
      expect(both.a.refused().filter((p) => ["$text", "note.create", "note.keepWords"].includes(p.name))).toEqual([]);
      const entries = await store.list("u1");
      for (const entry of entries.filter((e) => e.shelfId === both.shelf)) {
        const mine = typed.get(entry.itemId) ?? new Set<string>();
        for (const w of entryWords(entry)) if (w !== "") expect(mine.has(w), "an entry holds words A never typed: " + JSON.stringify(w)).toBe(true);
      }
      for (const [note, want] of last) {
        const w = wellFormedText(want.words);
        const live = shelfCaches.row("note", note, both.shelf);
        const places: string[] = [];
        if (live !== null && live.deleted !== true) places.push((await both.a.text("note", note, "body")) ?? "");
        for (const fork of shelfCaches.forksOf(note, both.shelf)) if (fork["refused"] === true) places.push((await both.a.text("fork", fork.id, "body")) ?? "");
        const entry = entries.find((e) => e.shelfId === both.shelf && e.itemId === note);
        if (entry !== undefined) places.push(...entryWords(entry));
        // Blank words are not worth keeping; a typed title is, on its own.
        if (w.trim() !== "") expect(places, "the last words of " + note + " are nowhere").toContain(w);
        if (want.title !== undefined && want.title.trim() !== "" && want.title.trim() !== "Untitled") {
          const titles = [live?.["title"], ...shelfCaches.forksOf(note, both.shelf).map((f) => f["title"]), entry?.title];
          expect(titles, "the typed title of " + note + " is nowhere").toContain(want.title.trim());
        }
      }
      both.detach();
    }),
    propertyRuns(),
  );
});

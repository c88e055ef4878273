// `notes.import` as a property over a real device engine: random files (names that collide,
// links between them and to the shelf's note, bodies near a lowered size limit). Whatever the
// files, each is made a note or refused, never both; every note made fits the limit; titles are
// unique in the folder, ignoring case; and no link written as an id names a note that was not
// made (a file refused after another file's link to it was resolved would leave one).

import fc from "fast-check";
import { afterEach, expect, test } from "vitest";
import { MemoryDevice } from "../../../../shared/src/engine/disk/memory";
import { nameKey } from "../../../../shared/src/fileNames";
import { setNoteMaxBytesForTests } from "../../../../shared/src/noteSize";
import { utf8Bytes } from "../../../../shared/src/utf8";
import { commitLocalMany, configureLocalCommit } from "../../../lib/localCommit";
import { openTestShelf, type TestShelf } from "../../../lib/localCommit/shelf.test-support";
import { shelfCacheBridge, shelfCaches } from "../../../lib/shelfCache";
import { createShelfApplication } from "../index";

const FOLDER = "0000000000000000000000F001";
const KEPT = "0000000000000000000000N001";
const CAP = 160;
const ID_LINK = /\[\[([0-9A-Z]{26})(?:\|[^\]]*)?\]\]/g;

let n = 0;
let open: TestShelf | undefined;
afterEach(() => {
  open?.detach();
  open = undefined;
  configureLocalCommit({});
  setNoteMaxBytesForTests(undefined);
});

const names = fc.constantFrom("a.md", "A.md", "b.md", "c.txt", "d.md", "constructor.md", "__proto__.md");
const link = fc.constantFrom("[[a]]", "[[b]]", "[[c]]", "[[d]]", "[[Box/a]]", "[[Kept]]", "[[constructor]]", "[[__proto__]]", "[[nowhere]]");
const piece = fc.oneof(link, fc.constantFrom("words ", "ünï ", "\u{1F33F} ", "\n"));
const file = fc.record({
  name: names,
  body: fc.array(piece, { maxLength: 8 }).map((parts) => parts.join("")),
  // Filler that brings the body near the limit, so a link turned into an id may pass it.
  fill: fc.integer({ min: 0, max: CAP }),
});

test("each file is made a note or refused; notes fit, titles are unique, no id link names a note not made", async () => {
  await fc.assert(
    fc.asyncProperty(fc.array(file, { minLength: 1, maxLength: 6 }), async (picked) => {
      const S = "IP" + ++n;
      open?.detach();
      open = await openTestShelf(S, { device: new MemoryDevice() });
      const r = await commitLocalMany(
        [
          { name: "folder.create", args: { id: FOLDER, parentId: null, name: "Box" } },
          { name: "note.create", args: { id: KEPT, folderId: FOLDER, title: "Kept", content: "kept" } },
        ],
        S,
      );
      expect(r.refused).toEqual([]);
      await shelfCacheBridge.settle(S);
      setNoteMaxBytesForTests(CAP);
      const files = picked.map((f) => {
        const room = Math.max(0, CAP - utf8Bytes(f.body));
        return { name: f.name, source: "x".repeat(Math.min(room, f.fill)) + f.body };
      });
      const before = new Set(shelfCaches.live("note", S).map((row) => row.id));
      const out = (await createShelfApplication(S).execute("notes.import", { folderId: FOLDER, files })) as { status: string; refusals?: { subjectId: string }[] };
      await shelfCacheBridge.settle(S);
      const made = shelfCaches.live("note", S).filter((row) => !before.has(row.id));
      const refused = new Set((out.refusals ?? []).map((x) => x.subjectId));
      expect(refused.has("notes")).toBe(false);
      expect(made.length + refused.size, JSON.stringify(out)).toBe(files.length);
      const live = new Set(shelfCaches.live("note", S).map((row) => row.id));
      for (const note of made) {
        const body = (await open.engine.text("note", note.id, "body")) ?? "";
        expect(utf8Bytes(body)).toBeLessThanOrEqual(CAP);
        for (const m of body.matchAll(ID_LINK)) expect(live.has(m[1] as string), "a link to a note not made: " + (m[1] as string)).toBe(true);
      }
      const titles = shelfCaches
        .live("note", S)
        .filter((row) => row.folderId === FOLDER)
        .map((row) => nameKey(String(row.title).trim()));
      expect(new Set(titles).size).toBe(titles.length);
      setNoteMaxBytesForTests(undefined);
    }),
    { numRuns: 40 },
  );
});

// Moving a Rescued entry with two earlier sets into a folder, beside the floor under it: the
// shelf's notes.import of the same three files into the same folder. Paired turns on one shelf
// (a memory device); each turn of both puts the entry into Rescued first.

import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { bench, describe } from "vitest";
import { createShelfApplication } from "../../app/shelf";
import { importOutcomeOf } from "../../app/account/rescued";
import { AppDbs } from "../appDb";
import { openTestShelf } from "../localCommit/shelf.test-support";
import { RescuedOperations, rescuedFileName, wordSets, type ImportFile } from "./operations";
import { RescuedStore } from "./store";
import type { RescuedEntry } from "./types";

const S = "MB1";
const WORDS = "w".repeat(20 * 1024);
const dbs = new AppDbs(() => new IDBFactory());
const store = new RescuedStore(() => dbs, () => undefined);

const ready = (async () => {
  await openTestShelf(S);
  return createShelfApplication(S);
})();

const entry = (n: number): RescuedEntry => ({
  person: "u1",
  shelfId: S,
  itemId: "N1",
  kind: "note",
  title: "Plan",
  shelfName: "Work",
  folderPath: "",
  reason: "deleted",
  at: 3 + n,
  markdown: "third " + n + "\n" + WORDS,
  earlier: [
    { title: "Plan", at: 2, markdown: "second " + n + "\n" + WORDS },
    { title: "Plan", at: 1, markdown: "first " + n + "\n" + WORDS },
  ],
});

let turn = 0;
const ops = new RescuedOperations({
  store,
  accountPerson: () => "u1",
  openShelfId: () => S,
  importNotes: async (shelfId, folderId, files) => importOutcomeOf(await (await ready).execute("notes.import", { folderId, files })),
  saveFile: async () => "canceled",
  log: () => undefined,
});

function filesOf(e: RescuedEntry): ImportFile[] {
  return wordSets(e).map((s) => ({ name: rescuedFileName(s.title), size: s.markdown.length, source: s.markdown, ...(s.title === "" ? {} : { title: s.title }) }));
}

describe("moving an entry with two earlier sets", () => {
  // Both sides put the entry into Rescued first, so the pair differs by the move's own work.
  bench(
    "moveRescued",
    async () => {
      await ready;
      await store.put(entry(turn++));
      const out = await ops.move("a." + S + ".N1", S, null);
      if (out.status !== "moved") throw new Error("not moved: " + JSON.stringify(out));
    },
    { time: 3_000, iterations: 20 },
  );

  bench(
    "notes.import of the same three files",
    async () => {
      const app = await ready;
      const e = entry(turn++);
      await store.put({ ...e, itemId: "N2" });
      const out = await app.execute("notes.import", { folderId: null, files: filesOf(e) });
      if (out.status !== "locally-accepted") throw new Error("not imported: " + out.status);
      await store.remove("u1", S, "N2");
    },
    { time: 3_000, iterations: 20 },
  );
});

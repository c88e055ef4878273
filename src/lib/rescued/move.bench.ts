// Moving a Rescued entry with two earlier sets into a folder, beside the floor under it: the
// shelf's notes.import of the same three files into the same folder. One shelf on a memory
// device; each turn puts its entry into Rescued first, outside the clock. Paired turns (see
// pairedOwnTimes); TG_RESCUED_TURNS sets them (20).

import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { bench, describe } from "vitest";
import { createShelfApplication } from "../../app/shelf";
import { importOutcomeOf } from "../../app/account/rescued";
import { AppDbs } from "../appDb";
import { openTestShelf } from "../localCommit/shelf.test-support";
import { RescuedOperations, rescuedFileName, wordSets, type ImportFile } from "./operations";
import { pairedOwnTimes } from "../../../shared/src/bench/paired.test-support";
import { RescuedStore } from "./store";
import type { RescuedEntry } from "./types";

const S = "MB1";
const WORDS = "w".repeat(20 * 1024);
const TURNS = Number(process.env.TG_RESCUED_TURNS ?? 20);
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

async function move(): Promise<number> {
  await ready;
  await store.put(entry(turn++));
  const start = performance.now();
  const out = await ops.move("a." + S + ".N1", S, null);
  const took = performance.now() - start;
  if (out.status !== "moved") throw new Error("not moved: " + JSON.stringify(out));
  return took;
}

async function importThree(): Promise<number> {
  const app = await ready;
  const files = filesOf(entry(turn++));
  const start = performance.now();
  const out = await app.execute("notes.import", { folderId: null, files });
  const took = performance.now() - start;
  if (out.status !== "locally-accepted") throw new Error("not imported: " + out.status);
  return took;
}

await pairedOwnTimes("moving an entry with two earlier sets (3 × 20 KB): moveRescued beside notes.import of the same three files", move, importThree, TURNS, 2);

describe("moving an entry with two earlier sets", () => {
  bench("moveRescued", async () => void (await move()), { time: 3_000, iterations: 20 });
  bench("notes.import of the same three files", async () => void (await importThree()), { time: 3_000, iterations: 20 });
});

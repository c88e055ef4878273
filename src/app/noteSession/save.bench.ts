// A save of a 100,000-word note through the editing session (from the scheduled moment: the
// session's flush, through the local commit, to the device's commit) beside `saveText` of the
// same words straight on the same device. Vitest runs each side's turns in a row, not paired,
// so on a busy machine the ratio swings from run to run: compare several runs, with the load.

import { bench, describe } from "vitest";

import { commitLocalMany } from "../../lib/localCommit";
import { openTestShelf } from "../../lib/localCommit/shelf.test-support";
import { shelfCacheBridge } from "../../lib/shelfCache";
import { createShelfApplication } from "../shelf";
import type { NoteSession } from "./session";

const S = "BENCHSAVE";
const N1 = "0000000000000000000000N001";
const N2 = "0000000000000000000000N002";
const words = Array.from({ length: 100_000 }, (_, i) => "word" + (i % 997)).join(" ");
const body = words.replace(/(word\d+ ){12}/g, "$&\n");

const setup = (async () => {
  const shelf = await openTestShelf(S);
  await commitLocalMany(
    [
      { name: "note.create", args: { id: N1, folderId: null, title: "Long", content: body } },
      { name: "note.create", args: { id: N2, folderId: null, title: "Long too", content: body } },
    ],
    S,
  );
  await shelfCacheBridge.settle(S);
  const app = createShelfApplication(S);
  const opened = await app.openEditor({ noteId: N1 });
  if (opened.status !== "opened") throw new Error(opened.reason);
  return { shelf, session: opened.session as NoteSession };
})();

let turn = 0;

describe("saving a 100,000-word note", () => {
  bench("through the editing session (flush → local commit → device)", async () => {
    const { session } = await setup;
    const text = body + "edit " + ++turn + "\n";
    session.markBodyEdited(() => text);
    await session.flush();
  });
  bench("saveText of the same words on the same device", async () => {
    const { shelf } = await setup;
    await shelf.engine.saveText("note", N2, "body", body + "edit " + ++turn + "\n", {});
  });
});

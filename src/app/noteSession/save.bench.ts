// A save of a 100,000-word note through the editing session (from the scheduled moment: the
// session's flush, through the local commit, to the device's commit and the shelf cache shown
// it) beside `saveText` of the same words straight on the same disk.
//
// The two notes are synced (acknowledged rows with their words), as a note a person writes in
// usually is. The reference saves with a sitting of its own, as the session's save does, so each
// side keeps one change that its saves join, as a person's sitting does; without one, every
// reference save queues a change of its own and the queue grows through the run. Each turn is
// given words already made (the editor's text is produced before either clock starts), and waits
// outside its clock for the shelf cache to settle, so the cache's refresh after a bare `saveText`
// does not fall into the next turn.
//
// Paired turns (ours, then the reference, the order swapped every turn), so a loaded machine's
// swings fall on both sides alike (pairedOwnTimes: printed once, and appended to TG_BENCH_OUT
// when it names a file). TG_SAVE_TURNS sets the turns (20);
// TG_SAVE_DISK=idb runs over the IndexedDB disk (fake-indexeddb) instead of the memory device.

import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { bench, describe } from "vitest";

import type { EngineDisk } from "../../../shared/src/engine/disk/contract";
import { MemoryDevice } from "../../../shared/src/engine/disk/memory";
import { rowKey, textKey } from "../../../shared/src/engine/model";
import { hashText } from "../../../shared/src/hash";
import { pairedOwnTimes } from "../../../shared/src/bench/paired.test-support";
import { IdbDisks } from "../../lib/engine/idb/idbDisks";
import { commitLocalMany } from "../../lib/localCommit";
import { openTestShelf } from "../../lib/localCommit/shelf.test-support";
import { shelfCacheBridge } from "../../lib/shelfCache";
import { createShelfApplication } from "../shelf";
import type { NoteSession } from "./session";

const S = "BENCHSAVE";
const N1 = "0000000000000000000000N001";
const N2 = "0000000000000000000000N002";
const TURNS = Number(process.env.TG_SAVE_TURNS ?? 20);
const IDB = process.env.TG_SAVE_DISK === "idb";
const words = Array.from({ length: 100_000 }, (_, i) => "word" + (i % 997)).join(" ");
const body = words.replace(/(word\d+ ){12}/g, "$&\n");

/** The words as one flat string, as an editor's text arrives: concatenation leaves a rope. */
const flat = (text: string): string => JSON.parse(JSON.stringify(text)) as string;

/** Both notes' rows as the service acknowledged them: made on a scratch shelf, then taken as synced. */
async function syncedRows(): Promise<{ s: string; k: string; v: unknown }[]> {
  const scratch = await openTestShelf(S + "-rows");
  await commitLocalMany(
    [
      { name: "note.create", args: { id: N1, folderId: null, title: "Long", content: body } },
      { name: "note.create", args: { id: N2, folderId: null, title: "Long too", content: body } },
    ],
    scratch.shelfId,
  );
  const ops: { s: string; k: string; v: unknown }[] = [];
  for (const id of [N1, N2]) {
    const row = await scratch.engine.row("note", id);
    if (row === undefined) throw new Error("the scratch shelf lost note " + id);
    ops.push({ s: "rows", k: rowKey("note", id), v: { ...row, mrev: 1, texts: { body: { rev: 1, hash: hashText(body) } } } });
    ops.push({ s: "texts", k: textKey("note", id, "body"), v: body });
  }
  scratch.detach();
  return ops;
}

const setup = (async () => {
  const ops = await syncedRows();
  const device = new MemoryDevice();
  const disk: EngineDisk = IDB ? await new IdbDisks({ factory: new IDBFactory(), channel: undefined, now: () => device.now() }).open(S) : await device.open(S);
  await disk.write(ops);
  const shelf = await openTestShelf(S, { device, disk });
  await shelfCacheBridge.settle(S);
  const opened = await createShelfApplication(S).openEditor({ noteId: N1 });
  if (opened.status !== "opened") throw new Error(opened.reason);
  return { shelf, session: opened.session as NoteSession };
})();

let turn = 0;

async function ours(): Promise<number> {
  const { session } = await setup;
  const text = flat(body + "edit " + ++turn + "\n");
  const start = performance.now();
  session.markBodyEdited(() => text);
  const saved = await session.flush();
  const took = performance.now() - start;
  if (saved.status !== "updated") throw new Error("the session's save answered " + JSON.stringify(saved));
  await shelfCacheBridge.settle(S);
  return took;
}

async function reference(): Promise<number> {
  const { shelf } = await setup;
  const text = flat(body + "edit " + ++turn + "\n");
  const start = performance.now();
  const out = await shelf.engine.saveText("note", N2, "body", text, { sitting: "reference:1" });
  const took = performance.now() - start;
  if (out?.status !== "applied") throw new Error("saveText answered " + JSON.stringify(out));
  await shelfCacheBridge.settle(S);
  return took;
}

await pairedOwnTimes(`save of a 100,000-word note on the ${IDB ? "IndexedDB disk (fake-indexeddb)" : "memory device"}: the session beside saveText`, ours, reference, TURNS, 3);

describe("saving a 100,000-word note", () => {
  bench("through the editing session (flush → local commit → device → shelf cache)", async () => {
    await ours();
  });
  bench("saveText of the same words on the same disk", async () => {
    await reference();
  });
});

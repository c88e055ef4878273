// The facade's cost over the device engine, each beside its reference in the same run, on one
// IndexedDB disk kind (fake-indexeddb): (a) 1,000 `notes.rename` operations through the facade
// (checked arguments, a plan over the shelf cache, the local commit's queue, the effects written
// onto each change, the cache refreshed) beside the same 1,000 `note.rename` given straight to
// `DeviceEngine.mutate`; (b) a 90-member atomic plan of `folder.create` through the local commit
// beside 90 lone `mutate` calls. Each bench starts on a fresh shelf holding one note, and its
// turns run on it one after another.

import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { bench, describe } from "vitest";
import { MemoryDevice } from "../../../shared/src/engine/disk/memory";
import type { DeviceEngine } from "../../../shared/src/engine/device";
import { IdbDisks } from "../../lib/engine/idb/idbDisks";
import { commitLocalMany } from "../../lib/localCommit";
import { openTestShelf } from "../../lib/localCommit/shelf.test-support";
import { createShelfApplication, type ShelfApplication } from "./index";

const NOTE = "0000000000000000000000N001";
const RENAMES = 1_000;
const FOLDERS = 90;
let n = 0;

async function freshShelf(): Promise<{ engine: DeviceEngine; app: ShelfApplication; detach: () => void }> {
  const S = "B" + ++n;
  const device = new MemoryDevice();
  const disk = await new IdbDisks({ factory: new IDBFactory(), channel: undefined, now: () => device.now() }).open(S);
  const shelf = await openTestShelf(S, { device, disk });
  await commitLocalMany([{ name: "note.create", args: { id: NOTE, folderId: null, title: "Start", content: "" } }], S);
  return { engine: shelf.engine, app: createShelfApplication(S), detach: shelf.detach };
}

let made = 0;
const folderId = (): string => "0000000000000000000000F" + String(++made).padStart(3, "0");
const opts = { iterations: 3, warmupIterations: 1, time: 0, warmupTime: 0 };

describe("1,000 renames", () => {
  let shelf: Awaited<ReturnType<typeof freshShelf>>;
  const setup = async (): Promise<void> => {
    shelf = await freshShelf();
  };
  const teardown = (): void => shelf.detach();
  bench(
    "DeviceEngine.mutate (reference)",
    async () => {
      for (let i = 0; i < RENAMES; i++) await shelf.engine.mutate("note.rename", { id: NOTE, title: "Title " + i });
    },
    { ...opts, setup, teardown },
  );
  bench(
    "facade notes.rename",
    async () => {
      for (let i = 0; i < RENAMES; i++) {
        const out = await shelf.app.execute("notes.rename", { noteId: NOTE, title: "Title " + i });
        if (out.status !== "locally-accepted") throw new Error("rename " + i + " answered " + out.status);
      }
    },
    { ...opts, setup, teardown },
  );
});

describe("90 new folders", () => {
  let shelf: Awaited<ReturnType<typeof freshShelf>>;
  const setup = async (): Promise<void> => {
    shelf = await freshShelf();
  };
  const teardown = (): void => shelf.detach();
  bench(
    "90 lone DeviceEngine.mutate (reference)",
    async () => {
      for (let i = 0; i < FOLDERS; i++) await shelf.engine.mutate("folder.create", { id: folderId(), parentId: null, name: "Folder " + i });
    },
    { ...opts, setup, teardown },
  );
  bench(
    "one atomic plan through the local commit",
    async () => {
      const out = await commitLocalMany(
        Array.from({ length: FOLDERS }, (_, i) => ({ name: "folder.create", args: { id: folderId(), parentId: null, name: "Folder " + i } })),
        shelf.app.scope.shelfId,
        { atomic: true },
      );
      if (out.applied.length !== FOLDERS) throw new Error("the plan answered " + JSON.stringify(out.refused));
    },
    { ...opts, setup, teardown },
  );
});

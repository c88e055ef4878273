// The library revisions a change carries so that the door refuses it when its library changed
// meanwhile: every library the change depends on is named, whatever its id.

import { afterEach, expect, test } from "vitest";
import { MemoryDevice } from "../../../shared/src/engine/disk/memory";
import { commitLocalMany, configureLocalCommit } from "./index";
import { openTestShelf, type TestShelf } from "./shelf.test-support";

let shelf: TestShelf | undefined;
afterEach(() => shelf?.detach());

test.each(["__proto__", "constructor", "toString", "01K00000000000000000000L1B"])("a note made in the library %s carries that library's revision", async (libraryId) => {
  configureLocalCommit({});
  shelf = await openTestShelf("REVS" + libraryId.length + libraryId.charCodeAt(0), { device: new MemoryDevice() });
  const library = JSON.stringify({ properties: { "p-due-01": { name: "Due", type: "text" } } });
  expect((await commitLocalMany([{ name: "folder.create", args: { id: libraryId, parentId: null, name: "Tasks", library } }], shelf.shelfId)).refused).toEqual([]);
  expect((await commitLocalMany([{ name: "note.create", args: { id: shelf.engine.newId(), title: "Task", folderId: libraryId, libraryId, content: "do it\n" } }], shelf.shelfId)).refused).toEqual([]);
  const made = shelf.engine.queued.list.find((p) => p.name === "note.create");
  const revs = made?.args["libraryRevs"] as Record<string, unknown> | undefined;
  expect(revs !== undefined && Object.prototype.hasOwnProperty.call(revs, libraryId)).toBe(true);
  expect(typeof revs?.[libraryId]).toBe("number");
});

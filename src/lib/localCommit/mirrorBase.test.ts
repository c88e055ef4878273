// The mirror's base items ride on their own changes: each lands in the device write of its own
// change and only when that change applied, never beside a refused one.

import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { MemoryDevice } from "../../../shared/src/engine/disk/memory";
import { commitLocalMany, configureLocalCommit, MIRROR_BASE } from "./index";
import { openTestShelf, type TestShelf } from "./shelf.test-support";
import type { SubmittedMutation } from "./types";

let shelf: TestShelf;
let n = 0;

beforeEach(async () => {
  configureLocalCommit({});
  const id = "MB" + ++n;
  const device = new MemoryDevice();
  shelf = await openTestShelf(id, { device, disk: await device.open(id, { apps: [MIRROR_BASE] }) });
});
afterEach(() => shelf.detach());

const base = (): Record<string, unknown> => Object.fromEntries(shelf.engine.appRows(MIRROR_BASE));
const create = (id: string, item: string): SubmittedMutation => ({ name: "note.create", args: { id, title: id, folderId: null, content: "x" }, mirrorBase: { put: { [id]: { item } } } });
const A = "0000000000000000000000000A";
const B = "0000000000000000000000000B";

describe("base items and their changes", () => {
  test("changes one by one: the refused change's item is not written, the applied ones' are", async () => {
    await commitLocalMany([create(A, "first")], shelf.shelfId);
    const out = await commitLocalMany([create(A, "again"), create(B, "b")], shelf.shelfId);
    expect(out.refused).toEqual([{ index: 0, reason: "exists" }]);
    expect(base()).toEqual({ [A]: { item: "first" }, [B]: { item: "b" } });
  });

  test("a local-atomic batch writes all its items with its changes, or none when a change is refused", async () => {
    await commitLocalMany([create(A, "first")], shelf.shelfId);
    const refused = await commitLocalMany([create(B, "b"), create(A, "again")], shelf.shelfId, { localAtomic: true });
    expect(refused.applied).toEqual([]);
    expect(base()).toEqual({ [A]: { item: "first" } });
    const C = "0000000000000000000000000C";
    const ok = await commitLocalMany([create(B, "b"), create(C, "c")], shelf.shelfId, { localAtomic: true });
    expect(ok.refused).toEqual([]);
    expect(base()).toEqual({ [A]: { item: "first" }, [B]: { item: "b" }, [C]: { item: "c" } });
  });

  test("the list's own base writes go with its last change, deletions included", async () => {
    await commitLocalMany([create(A, "first")], shelf.shelfId);
    await commitLocalMany([{ name: "note.rename", args: { id: A, title: "Renamed" } }], shelf.shelfId, { mirrorBase: { put: { "~root": { root: "r" } }, delete: [A] } });
    expect(base()).toEqual({ "~root": { root: "r" } });
  });
});

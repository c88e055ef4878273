// Undo against another device, through the double: device A changes a shelf with its workspace
// history on, device B (an engine of its own on the same account) changes the same records and
// sends them, A reads them, and A's undo is refused with the words for what happened, leaving
// what B wrote as it is.

import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test } from "vitest";
import { DeviceEngine } from "../../shared/src/engine/device";
import { MemoryDevice } from "../../shared/src/engine/disk/memory";
import { notesApp } from "../../shared/src/notesApp/app";
import { captureEffects } from "../../src/app/shelf/effects";
import { histories, runStep, SHELF_PLACE } from "../../src/lib/history";
import { commitLocalMany, configureLocalCommit, replicaSettled, type SubmittedMutation } from "../../src/lib/localCommit";
import { openTestShelf, type TestShelf } from "../../src/lib/localCommit/shelf.test-support";
import { accountTransport } from "../../src/lib/engine/transport/accountTransport";
import { shelfCacheBridge, shelfCaches } from "../../src/lib/shelfCache";
import { forgetPageAddresses, pointPageAt } from "./pageSession.test-support";
import { startServiceDouble, type ServiceDouble } from "./serviceDouble";

const SHELVES = ["0GARD00000B01", "0GARD00000B02", "0GARD00000B03"];
const id = (c: string, n: number): string => "0000000000000000000000" + c + String(n).padStart(3, "0");
const F = (n: number) => id("F", n);
const N = (n: number) => id("N", n);

let double: ServiceDouble;
let shelfNo = 0;
let S: string;
let a: TestShelf;
let b: DeviceEngine;

beforeAll(async () => {
  double = await startServiceDouble({ port: 0, app: notesApp, sessions: { T1: "u1" }, shelves: SHELVES.map((shelf) => ({ id: shelf, members: { u1: "owner" } })) });
  pointPageAt(double);
});
afterAll(async () => {
  await double.close();
  forgetPageAddresses();
});

beforeEach(async () => {
  configureLocalCommit({});
  histories.reset();
  S = SHELVES[shelfNo++] as string;
  const holder: { engine?: DeviceEngine } = {};
  a = await openTestShelf(S, { transport: accountTransport(S, () => holder.engine?.device ?? "") });
  holder.engine = a.engine;
  const memory = new MemoryDevice();
  b = await DeviceEngine.boot(await memory.open(S), notesApp, accountTransport(S, () => b.device), { actor: { uid: "u1", role: "owner" } });
});
afterEach(() => {
  a.detach();
  configureLocalCommit({});
});

/** A change on A through the local commit with the workspace history on, sent to the double. */
async function onA(mutations: SubmittedMutation[], command = "test.change"): Promise<void> {
  const application = { operation: { operationId: "op" + Math.random(), command, scope: { accountId: "u1", shelfId: S, generation: 0 } }, captureEffects, operationLabel: "Change" } as const;
  await commitLocalMany(mutations, S, { workspace: true, application });
  await replicaSettled();
  await a.engine.push();
}

/** A change on B, sent; then A reads the log. */
async function onB(name: string, args: Record<string, unknown>): Promise<void> {
  await b.pull();
  const out = await b.mutate(name, args as Parameters<DeviceEngine["mutate"]>[1]);
  expect(out.status).toBe("applied");
  await b.push();
  await a.engine.pull();
  await replicaSettled();
  await shelfCacheBridge.settle(S);
}

async function undo(): Promise<string | undefined> {
  await runStep(S, SHELF_PLACE, "undo");
  await replicaSettled();
  await shelfCacheBridge.settle(S);
  return histories.state(S, SHELF_PLACE).error;
}

const labels = () => histories.state(S, SHELF_PLACE).undo.map((s) => s.label);

describe("undo guarded against another device's changes", () => {
  test("a rename here, a rename on B, undo here: refused as changed, the step leaves and B's title stays", async () => {
    await onA([{ name: "note.create", args: { id: N(1), folderId: null, title: "Plan", content: "" } }]);
    await onA([{ name: "note.rename", args: { id: N(1), title: "Mine" } }]);
    await onB("note.rename", { id: N(1), title: "Theirs" });
    expect(shelfCaches.row("note", N(1), S)?.title).toBe("Theirs");
    expect(await undo()).toBe("Cannot undo this action because the affected content has changed.");
    expect(labels()).toEqual(["Create 1 record"]);
    expect(shelfCaches.row("note", N(1), S)?.title).toBe("Theirs");
  });

  test("B trashes the folder a moved note would go back to: the move's words, the step leaves", async () => {
    await onA([
      { name: "folder.create", args: { id: F(1), parentId: null, name: "One" } },
      { name: "folder.create", args: { id: F(2), parentId: null, name: "Two" } },
      { name: "note.create", args: { id: N(1), folderId: F(1), title: "Plan", content: "" } },
    ]);
    await onA([{ name: "note.move", args: { id: N(1), folderId: F(2) } }]);
    await onB("bulk.trash", { folders: [F(1)] });
    expect(await undo()).toBe("Cannot undo this move because the folder it would go to is in the Trash or was deleted.");
    expect(labels()).toEqual(["Create 3 items"]);
    expect(shelfCaches.row("note", N(1), S)?.folderId).toBe(F(2));
  });

  test("made a reader with read access only: the no-access words, the step leaves, nothing is written", async () => {
    await onA([{ name: "note.create", args: { id: N(1), folderId: null, title: "Plan", content: "" } }]);
    await onA([{ name: "note.rename", args: { id: N(1), title: "Mine" } }]);
    double.ctl.setMember({ shelf: S, uid: "u1", role: "reader", grants: { "": "read" } });
    // The page learns its role from the service's listing of the account's shelves.
    configureLocalCommit({ roleOf: () => ({ role: "reader", grants: { "": "read" } }) });
    const pending = a.engine.pending().length;
    expect(await undo()).toBe("Cannot undo this action. You can no longer edit everything it changed.");
    expect(labels()).toEqual(["Create 1 record"]);
    expect(shelfCaches.row("note", N(1), S)?.title).toBe("Mine");
    expect(a.engine.pending().length).toBe(pending);
  });
});

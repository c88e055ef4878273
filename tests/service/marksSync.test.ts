// The person's marks following them from device to device: two devices of one person, each on
// its own memory disk, sync the person's own shelf through the double running the marks app at
// its door, and end holding the double's rows byte for byte.

import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { MemoryDevice } from "../../shared/src/engine/disk/memory";
import type { DeviceEngine } from "../../shared/src/engine/device";
import { engineOn } from "../../shared/src/engine/device/engine.test-support";
import { MemorySource } from "../../shared/src/engine/memorySource.test-support";
import { textKey, type Row } from "../../shared/src/engine/model";
import { testApp } from "../../shared/src/engine/testApp.test-support";
import { markOfRow, MARK_KIND, SETTING_KIND, type Mark, type RankedMark } from "../../shared/src/marks/marks";
import { PersonMarks, personMarksActor, type MarksReducer } from "../../shared/src/marks/personMarks";
import { MARKS_KINDS, marksApp, MARKS_PURGE_ROLE } from "../../shared/src/marksApp/app";
import { setSessionKeeper, STAMP_KEY, TOKEN_KEY, type Keeper } from "../../src/lib/sessionAuth";
import { accountTransport } from "../../src/lib/engine/transport/accountTransport";
import { startServiceDouble, type ServiceDouble } from "./serviceDouble";

let double: ServiceDouble;
const kept = new Map<string, string>();
const keeper: Keeper = { get: (k) => kept.get(k) ?? null, set: (k, v) => void kept.set(k, v), clear: (k) => void kept.delete(k) };
let personNo = 0;

beforeAll(async () => {
  double = await startServiceDouble({ port: 0, app: testApp, personApp: marksApp, sessions: {} });
  setSessionKeeper(keeper, true);
  (globalThis as { __TG_HELPER_ENV__?: unknown }).__TG_HELPER_ENV__ = { VITE_API_URL: double.api, VITE_WS_URL: double.ws };
  kept.set(STAMP_KEY, "s0");
});
afterAll(async () => {
  await double.close();
  delete (globalThis as { __TG_HELPER_ENV__?: unknown }).__TG_HELPER_ENV__;
});

const acceptAll: MarksReducer = (state, _held, request) => {
  const accepted = [...(request.queue?.append ?? [])];
  return { state: { ...state, pending: [...state.pending, ...accepted] }, accepted };
};

interface Dev {
  engine: DeviceEngine;
  marks: PersonMarks;
  token: string;
}

/** A fresh person with a session; answers their shelf id and token. */
function freshPerson(): { uid: string; shelf: string; token: string } {
  personNo++;
  const uid = "p" + personNo;
  const token = "T" + personNo;
  double.ctl.addSession({ token, uid });
  return { uid, shelf: "USER#" + uid, token };
}

async function deviceOf(shelf: string, token: string, uid: string, role = "owner"): Promise<Dev> {
  const holder: { engine?: DeviceEngine } = {};
  const net = accountTransport(shelf, () => holder.engine?.device ?? "");
  const actor = role === "owner" ? personMarksActor(uid) : { uid, role };
  const device = new MemoryDevice();
  const { engine } = await engineOn(device, shelf, marksApp, { actor });
  (engine as unknown as { net: unknown }).net = net;
  holder.engine = engine;
  const marks = new PersonMarks(engine, actor, { reducer: acceptAll });
  await marks.start();
  return { engine, marks, token };
}

async function sync(devs: readonly Dev[]): Promise<void> {
  for (let round = 0; round < 2; round++) {
    for (const d of devs) {
      kept.set(TOKEN_KEY, d.token);
      expect(await d.engine.push()).toBe("done");
    }
    for (const d of devs) {
      kept.set(TOKEN_KEY, d.token);
      await d.engine.pull();
    }
  }
  for (const d of devs) await d.marks.idle();
}

function dumpOf(engine: DeviceEngine): string {
  const source = new MemorySource(MARKS_KINDS);
  for (const row of engine.rowsMap.values()) {
    source.putRow(row as Row);
    for (const field of Object.keys(row.texts)) {
      const words = engine.textsMap.get(textKey(row.kind, row.id, field));
      if (typeof words === "string") source.putText(row.kind, row.id, field, words);
    }
  }
  return source.plainCopy().dump();
}

function heldOf(dev: Dev, kind: string, id: string): Mark | null {
  return markOfRow(dev.engine.ackedRow(kind, id));
}

const now = (): number => Date.now();
const bookmark = (id: string, op: string, over: Partial<RankedMark> = {}): RankedMark => ({ family: "bookmark", shelfId: "S1", kind: "note", id, at: now(), rank: 1024, operationId: op, ...over });

describe("marks follow the person", () => {
  test("a bookmark set on one device shows on the other, and both hold the double's rows", async () => {
    const p = freshPerson();
    const a = await deviceOf(p.shelf, p.token, p.uid);
    const b = await deviceOf(p.shelf, p.token, p.uid);
    await a.marks.write({ queue: { append: [bookmark("n1", "o1")] } });
    await sync([a, b]);
    expect(b.marks.view("S1").marks).toMatchObject([{ family: "bookmark", id: "n1", operationId: "o1" }]);
    const rows = double.ctl.log({ shelf: p.shelf }).rows;
    expect(dumpOf(a.engine)).toBe(rows);
    expect(dumpOf(b.engine)).toBe(rows);
  });

  test.each([
    ["the earlier first", false],
    ["the later first", true],
  ])("the later of two offline settings wins on both devices, %s", async (_name, laterFirst) => {
    const p = freshPerson();
    const a = await deviceOf(p.shelf, p.token, p.uid);
    const b = await deviceOf(p.shelf, p.token, p.uid);
    const at = now();
    await a.engine.mutate("mark.set", { mark: { family: "setting", name: "recentCount", at: at - 2000, value: 3 } });
    await b.engine.mutate("mark.set", { mark: { family: "setting", name: "recentCount", at: at - 1000, value: 12 } });
    await sync(laterFirst ? [b, a] : [a, b]);
    for (const d of [a, b]) expect(d.marks.view("S1").settings).toMatchObject([{ name: "recentCount", value: 12 }]);
    expect(dumpOf(a.engine)).toBe(dumpOf(b.engine));
  });

  test("in a group of three, the bookmark conditional on a replaced operation is refused changed on its device only", async () => {
    const p = freshPerson();
    const a = await deviceOf(p.shelf, p.token, p.uid);
    const b = await deviceOf(p.shelf, p.token, p.uid);
    await a.marks.write({ queue: { append: [bookmark("n1", "o1", { at: now() - 5000 })] } });
    await sync([a, b]);
    await b.marks.write({ queue: { append: [bookmark("n1", "o2", { at: now() - 4000, expectedOperationId: "o1" })] } });
    await sync([b]);
    await a.marks.write({ queue: { append: [bookmark("n2", "o3"), bookmark("n1", "o4", { expectedOperationId: "o1" }), bookmark("n3", "o5")] } });
    await sync([a, b]);
    expect(a.marks.rankedRefusals()).toMatchObject([{ mark: { operationId: "o4" }, reason: "changed" }]);
    expect(b.marks.rankedRefusals()).toEqual([]);
    for (const d of [a, b]) {
      expect(d.marks.view("S1").marks.map((m) => (m as RankedMark).operationId).sort()).toEqual(["o2", "o3", "o5"]);
    }
    expect(dumpOf(a.engine)).toBe(double.ctl.log({ shelf: p.shelf }).rows);
  });

  test("on a moved door clock a mark dated ten minutes ahead lands past the held one without superseded", async () => {
    const p = freshPerson();
    const a = await deviceOf(p.shelf, p.token, p.uid);
    const doorNow = now() - 3_600_000;
    double.ctl.setClock({ now: doorNow });
    try {
      await a.engine.mutate("mark.set", { mark: bookmark("n1", "o1", { at: doorNow + 60_000 }) as unknown as Record<string, never> });
      await sync([a]);
      const held = heldOf(a, MARK_KIND, "bookmark:S1:note:n1") as RankedMark;
      await a.engine.mutate("mark.set", { mark: bookmark("n1", "o2", { at: doorNow + 600_000 }) as unknown as Record<string, never> });
      await sync([a]);
      expect(double.ctl.log({ shelf: p.shelf }).entries.map((e) => e.refused ?? "ok")).toEqual(["ok", "ok"]);
      expect(heldOf(a, MARK_KIND, "bookmark:S1:note:n1")).toMatchObject({ operationId: "o2", at: held.at + 1 });
    } finally {
      double.ctl.setClock({ now: null });
    }
  });

  test("the purge's forgetting of a shelf, run until nothing is left, removes its 250 marks from both devices", async () => {
    const p = freshPerson();
    const a = await deviceOf(p.shelf, p.token, p.uid);
    const b = await deviceOf(p.shelf, p.token, p.uid);
    for (let i = 0; i < 250; i++) await a.engine.mutate("mark.set", { mark: { family: "open", shelfId: "S9", kind: "note", id: "n" + i, at: now() } });
    await a.engine.mutate("mark.set", { mark: { family: "setting", name: "weekStart", at: now(), value: 1 } });
    await sync([a, b]);
    expect(b.marks.view("S9").marks).toHaveLength(250);
    double.ctl.addPurge({ shelf: p.shelf, token: "P" + p.token });
    const purge = await deviceOf(p.shelf, "P" + p.token, "purge", MARKS_PURGE_ROLE);
    await sync([purge]);
    for (let runs = 0; purge.marks.view("S9").marks.length > 0; runs++) {
      expect(runs).toBeLessThan(3);
      await purge.engine.mutate("mark.forgetShelf", { shelfId: "S9" });
      await sync([purge]);
    }
    await sync([a, b]);
    for (const d of [a, b]) {
      expect(d.marks.view("S9").marks).toEqual([]);
      expect(d.marks.view("S9").settings).toHaveLength(1);
      expect(dumpOf(d.engine)).toBe(double.ctl.log({ shelf: p.shelf }).rows);
    }
    expect(heldOf(a, SETTING_KIND, "setting:weekStart")).toMatchObject({ value: 1 });
  });
});

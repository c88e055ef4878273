// Random runs of everything a person and the app do to a device's queue, checked after every
// step against the oracle (a fresh open of the disk replayed): what shows is what is durable,
// the listeners told exactly what moved, the queue's records are well formed, and a step that
// threw left the disk and RAM as they were.

import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { canonicalJson } from "../../canonicalJson";
import { DiskStale, type Pend } from "../disk/contract";
import type { MemoryDisk } from "../disk/memory";
import { kindOf, rowKey, type JsonMap } from "../model";
import { NOTE_TEXT_MAX, owner, testApp } from "../testApp.test-support";
import type { DeviceEngine } from "./device";
import { ackedNote, ackRows, engineOn, MemoryDevice, Oracle } from "./engine.test-support";
import { ChangesMoved, type GroupMember } from "./types";

const NOTES = ["a", "b", "c", "__proto__"];
const FOLDERS = ["f1", "f2"];
const KINDS = ["note", "folder"];
const piece = fc.constantFrom("a", "b", "\n", "😀", "\ud800", "word ");
const words = fc.array(piece, { maxLength: 5 }).map((p) => p.join(""));
const note = fc.constantFrom(...NOTES);

type Gesture = { name: string; args: JsonMap };
const gesture: fc.Arbitrary<Gesture> = fc.oneof(
  fc.record({ name: fc.constant("create"), args: fc.record({ id: note, texts: fc.record({ body: words }), values: fc.record({ folder: fc.constantFrom(...FOLDERS) }) }) }),
  fc.record({ name: fc.constant("set"), args: fc.record({ id: note, values: fc.record({ n: fc.nat(4) }) }) }),
  fc.record({ name: fc.constant("patch"), args: fc.record({ id: note, patch: fc.record({ set: fc.record({ k: fc.nat(3) }) }) }) }),
  fc.record({ name: fc.constant("move"), args: fc.record({ id: note, folder: fc.constantFrom(...FOLDERS) }) }),
  fc.record({ name: fc.constant("remove"), args: fc.record({ id: note }) }),
  fc.record({ name: fc.constant("do"), args: fc.record({ steps: fc.constant([{ op: "create", kind: "folder", id: "f1" }]) }) }),
  fc.record({ name: fc.constant("do"), args: fc.record({ steps: fc.tuple(fc.constantFrom("f1", "f2"), note).map(([f, id]) => [{ op: "find", key: f }, { op: "read", id }]) }) }),
  fc.record({ name: fc.constant("do"), args: fc.record({ id: note, steps: fc.constant([{ op: "refuse", reason: "nope" }]) }) }),
  fc.record({ name: fc.constant("do"), args: fc.record({ id: note, steps: fc.constant([{ op: "throw" }]) }) }),
  fc.record({ name: fc.constant("create"), args: fc.record({ id: note, deny: fc.constant(true) }) }),
);

type Save = { id: string; words: string; sitting?: string; capture: boolean; expect?: "right" | "wrong"; lost: boolean; big: boolean; list: number };
const save: fc.Arbitrary<Save> = fc.record(
  {
    id: note,
    words,
    sitting: fc.constantFrom("s1", "s2"),
    capture: fc.boolean(),
    expect: fc.constantFrom("right" as const, "wrong" as const),
    lost: fc.boolean(),
    big: fc.boolean(),
    list: fc.nat(3),
  },
  { requiredKeys: ["id", "words", "capture", "lost", "big", "list"] },
).map((s) => ({ ...s, lost: s.lost && s.capture, big: s.big && s.capture && s.lost }));

type Member = { g: Gesture; door?: string | false } | { save: { id: string; words: string }; door?: string | false };
const member: fc.Arbitrary<Member> = fc.oneof(
  fc.record({ g: gesture, door: fc.constantFrom<string | false>("", "", "d2", false) }, { requiredKeys: ["g"] }),
  fc.record({ save: fc.record({ id: note, words }), door: fc.constantFrom<string | false>("", false) }, { requiredKeys: ["save"] }),
);

type Op =
  | { op: "gesture"; g: Gesture; hold: boolean; retire: number }
  | { op: "save"; s: Save }
  | { op: "group"; members: Member[]; dryRun: boolean; many: boolean }
  | { op: "release"; patch: boolean }
  | { op: "withdraw"; k: number; edit: boolean }
  | { op: "dismiss"; k: number }
  | { op: "setLocal"; k: number }
  | { op: "other"; g: Gesture }
  | { op: "reboot" };
const op: fc.Arbitrary<Op> = fc.oneof(
  { weight: 6, arbitrary: fc.record({ op: fc.constant("gesture" as const), g: gesture, hold: fc.boolean(), retire: fc.nat(12) }).map((o) => ({ ...o, hold: o.hold && o.retire % 3 === 0, retire: o.retire % 4 === 0 ? o.retire : 0 })) },
  { weight: 6, arbitrary: fc.record({ op: fc.constant("save" as const), s: save }) },
  { weight: 2, arbitrary: fc.record({ op: fc.constant("group" as const), members: fc.array(member, { minLength: 1, maxLength: 4 }), dryRun: fc.boolean(), many: fc.nat(12).map((n) => n === 0) }) },
  { weight: 1, arbitrary: fc.record({ op: fc.constant("release" as const), patch: fc.boolean() }) },
  { weight: 2, arbitrary: fc.record({ op: fc.constant("withdraw" as const), k: fc.nat(14), edit: fc.boolean() }) },
  { weight: 1, arbitrary: fc.record({ op: fc.constant("dismiss" as const), k: fc.nat(14) }) },
  { weight: 1, arbitrary: fc.record({ op: fc.constant("setLocal" as const), k: fc.nat(14) }) },
  { weight: 2, arbitrary: fc.record({ op: fc.constant("other" as const), g: gesture }) },
  { weight: 1, arbitrary: fc.constant({ op: "reboot" as const }) },
);

interface World {
  device: MemoryDevice;
  engine: DeviceEngine;
  disk: MemoryDisk;
  other: DeviceEngine | undefined;
  told: Set<string>;
  queueTold: number;
  surfaced: unknown[];
}

async function boot(world: Omit<World, "engine" | "disk"> & Partial<World>): Promise<World> {
  const t = await engineOn(world.device, "shelf", testApp, { actor: owner });
  const w: World = { ...world, engine: t.engine, disk: t.disk, surfaced: t.surfaced };
  t.engine.onChange = (keys) => {
    for (const k of keys) w.told.add(k);
  };
  t.engine.onQueue = () => {
    w.queueTold++;
  };
  return w;
}

/** Up to 8 tries: another tab's write first is caught up and tried again. */
async function guarded<T>(fn: () => Promise<T>): Promise<T> {
  for (let i = 0; ; i++) {
    try {
      return await fn();
    } catch (e) {
      if (!(e instanceof DiskStale) || i >= 7) throw e;
    }
  }
}

/** Every row and text print the engine shows. */
async function picture(engine: DeviceEngine): Promise<Map<string, string>> {
  const out = new Map<string, string>();
  for (const kind of KINDS) {
    for (const row of await engine.rows(kind)) {
      const texts: Record<string, string | undefined> = {};
      for (const field of kindOf(testApp.kinds, kind)?.text ?? []) texts[field] = await engine.text(kind, row.id, field);
      out.set(rowKey(kind, row.id), canonicalJson([row, texts]));
    }
  }
  return out;
}

async function oraclePicture(oracle: Oracle): Promise<Map<string, string>> {
  const out = new Map<string, string>();
  for (const kind of KINDS) {
    for (const row of oracle.rows(kind)) {
      const texts: Record<string, string | undefined> = {};
      for (const field of kindOf(testApp.kinds, kind)?.text ?? []) texts[field] = await oracle.text(kind, row.id, field);
      out.set(rowKey(kind, row.id), canonicalJson([row, texts]));
    }
  }
  return out;
}

/** The queue as `onQueue` tells it: the app's notes on a change (setLocal) are not a move. */
const queueOf = (disk: MemoryDisk): string => {
  const plain = (m: Map<unknown, unknown>): unknown[] => [...(m as Map<number, Pend>).values()].sort((a, b) => a.k - b.k).map(({ local: _, ...p }) => p);
  return canonicalJson([plain(disk.mem.pend as Map<unknown, unknown>), plain(disk.mem.refused as Map<unknown, unknown>), disk.mem.meta?.get("out") ?? null]);
};
const storesOf = (disk: MemoryDisk): string => canonicalJson(Object.fromEntries(Object.entries(disk.mem).map(([s, m]) => [s, [...m.entries()].map(([k, v]) => [k, typeof v === "symbol" ? "ON_DISK" : v])])));

async function act(w: World, o: Op): Promise<void> {
  const e = w.engine;
  const pendKs = (): number[] => e.pending().map((p) => p.k);
  switch (o.op) {
    case "gesture": {
      const opts: { hold?: { kind: string; id: string }[]; retire?: number[] } = {};
      if (o.hold) opts.hold = [{ kind: "folder", id: "f1" }];
      if (o.retire > 0) opts.retire = [pendKs()[o.retire % Math.max(1, pendKs().length)] ?? o.retire];
      await e.mutate(o.g.name, o.g.args, undefined, opts);
      return;
    }
    case "save": {
      const s = o.s;
      const shown = await e.text("note", s.id, "body");
      const captured = s.capture ? await e.capture("note", s.id, "body") : undefined;
      const opts: Parameters<DeviceEngine["saveText"]>[4] = { args: { list: [s.list] } };
      if (s.sitting !== undefined) opts.sitting = s.sitting;
      if (captured !== undefined) opts.captured = captured;
      if (s.expect !== undefined) opts.expect = s.expect === "right" ? (shown ?? "") : "not shown";
      if (s.lost) opts.lost = { rev: 1, hash: "h" };
      await e.saveText("note", s.id, "body", s.big ? "x".repeat(NOTE_TEXT_MAX + 1) : s.words, opts);
      return;
    }
    case "group": {
      const members: GroupMember[] = o.members.map((m) => {
        if ("g" in m) return m.door === undefined ? { name: m.g.name, args: m.g.args } : { name: m.g.name, args: m.g.args, door: m.door };
        return { text: { kind: "note", id: m.save.id, field: "body", words: m.save.words }, ...(m.door === undefined ? {} : { door: m.door }) };
      });
      const many = o.many ? Array.from({ length: 91 }, (_, i) => ({ name: "create", args: { id: `m${i}` } })) : [];
      await e.mutateGroup([...members, ...many], { dryRun: o.dryRun });
      return;
    }
    case "release":
      await e.release("folder", "f1", o.patch ? { folder: "f2" } : undefined);
      return;
    case "withdraw": {
      const ks = pendKs();
      const k = ks[o.k % Math.max(1, ks.length)] ?? o.k;
      if (o.edit) await e.withdraw([], { edit: [{ k, args: { id: "a", values: { n: 9 } } }] }).catch((err: unknown) => {
        if (!(err instanceof Error) || !err.message.includes("text change's arguments")) throw err;
      });
      else await e.withdraw([k]);
      return;
    }
    case "dismiss": {
      const ks = e.refused().map((p) => p.k);
      await e.dismiss(ks[o.k % Math.max(1, ks.length)] ?? o.k);
      return;
    }
    case "setLocal": {
      const ks = [...pendKs(), ...e.refused().map((p) => p.k)];
      await e.setLocal(ks[o.k % Math.max(1, ks.length)] ?? o.k, { seen: o.k, drop: undefined });
      return;
    }
    case "other": {
      w.other ??= (await engineOn(w.device, "shelf", testApp, { actor: owner })).engine;
      await guarded(() => (w.other as DeviceEngine).mutate(o.g.name, o.g.args)).catch((err: unknown) => {
        if (!(err instanceof Error) || err.message !== "a mutator fault") throw err;
      });
      // The host hears the other tab (its channel or poll) and brings the engine up to the disk.
      await w.disk.refresh();
      await w.engine.setFacts(w.engine.facts);
      return;
    }
    case "reboot":
      return;
  }
}

function wellFormed(w: World): void {
  const e = w.engine;
  const all = [...e.pending(), ...e.refused()];
  const ks = all.map((p) => p.k);
  expect(new Set(ks).size).toBe(ks.length);
  for (const p of all) {
    expect(p.k).toBeLessThan(e.meta.nextK);
    expect(p.mid).toMatch(new RegExp(`^[0-9A-Z]{26}\\.${p.k}$`));
  }
  const pend = e.pending();
  const groups = new Map<string, Pend[]>();
  for (const p of pend) if (p.atomic !== undefined) groups.set(p.atomic.id, [...(groups.get(p.atomic.id) ?? []), p]);
  for (const members of groups.values()) {
    expect(members.map((p) => p.atomic?.index)).toEqual(members.map((_, i) => i));
    expect(members.every((p) => p.atomic?.of === members.length)).toBe(true);
    const at = pend.indexOf(members[0] as Pend);
    expect(pend.slice(at, at + members.length)).toEqual(members);
  }
  // Holds passed on: a later unsent change over a row a held change touched waits for all it waits for.
  for (let i = 0; i < pend.length; i++) {
    const p = pend[i] as Pend;
    if (p.held === undefined) continue;
    for (const q of pend.slice(i + 1)) {
      if (q.state !== "unsent" || !(p.rows ?? []).some((r) => (q.rows ?? []).includes(r))) continue;
      for (const h of p.held) expect(q.held ?? []).toContain(h);
    }
  }
}

async function check(w: World, before: { picture: Map<string, string>; queue: string; queueTold: number; other: boolean } | undefined): Promise<void> {
  const e = w.engine;
  const oracle = await Oracle.of(w.device, "shelf", testApp, owner);
  const now = await picture(e);
  expect(now).toEqual(await oraclePicture(oracle));
  expect(e.pending()).toEqual(oracle.pend);
  for (const id of NOTES) expect(e.pendingWords("note", id, "body")).toEqual(oracle.pendingWords("note", id, "body"));
  expect(e.showingOwnWords("note", "body", NOTES)).toEqual(oracle.showingOwnWords("note", "body", NOTES));
  expect(await e.beyond()).toEqual(oracle.beyond());
  wellFormed(w);
  if (before === undefined) return;
  const moved = new Set<string>();
  for (const key of new Set([...before.picture.keys(), ...now.keys()])) if (before.picture.get(key) !== now.get(key)) moved.add(key);
  const told = new Set([...w.told].filter((k) => KINDS.some((kind) => k.startsWith(kind + "\0"))));
  expect([...told].sort()).toEqual([...moved].sort());
  // Another tab's queue moves reach the host through the disk, not through this engine's onQueue.
  if (before.other) return;
  const queueMoved = queueOf(w.disk) !== before.queue;
  expect(w.queueTold > before.queueTold).toBe(queueMoved);
}

describe("the device engine, model-based", () => {
  it("every read equals the oracle after every step; listeners tell exactly what moved; a throw changes nothing", async () => {
    await fc.assert(
      fc.asyncProperty(fc.array(op, { minLength: 1, maxLength: 24 }), async (ops) => {
        const device = new MemoryDevice();
        let w = await boot({ device, other: undefined, told: new Set(), queueTold: 0, surfaced: [] });
        ackRows(w.disk, [ackedNote("a", "one"), ackedNote("b", "two\nlines", { folder: "f1" })]);
        await w.engine.setFacts(w.engine.facts);
        for (const o of ops) {
          if (o.op === "reboot") {
            w = await boot({ device, other: w.other, told: new Set(), queueTold: 0, surfaced: [] });
            await check(w, undefined);
            continue;
          }
          device.advance(1_000);
          const before = { picture: await picture(w.engine), queue: queueOf(w.disk), queueTold: w.queueTold, other: o.op === "other" };
          const stores = storesOf(w.disk);
          w.told.clear();
          let threw: unknown;
          try {
            await guarded(() => act(w, o));
          } catch (e) {
            threw = e;
          }
          if (threw !== undefined) {
            // A mutator's fault, a retirement of changes no longer there, and door groups apart.
            if (!(threw instanceof ChangesMoved)) expect((threw as Error).message).toMatch(/^a mutator fault$|^engine: the members of door group/);
            expect(storesOf(w.disk)).toBe(stores);
            expect(await picture(w.engine)).toEqual(before.picture);
          }
          await check(w, before);
          expect(w.surfaced).toEqual([]);
        }
      }),
      { numRuns: 100 },
    );
  });
});

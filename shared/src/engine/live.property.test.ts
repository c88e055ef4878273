import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { canonicalJson } from "../canonicalJson";
import { hashText } from "../hash";
import { applyEntry } from "./apply";
import { Live, type Acked, type Ran, type Step, type TextPrint } from "./live";
import { MemorySource } from "./memorySource.test-support";
import { rowKey, type Mutation, type Row, type TextChange } from "./model";
import { runMutations } from "./run";
import { DOOR_TIME, owner, testApp, testKinds } from "./testApp.test-support";
import { ON_DISK, readWordsWith, WordsNotRead } from "./words";

// Properties run many events each: they get time enough for a loaded machine.
const NOTES = ["a", "b", "c", "__proto__"];
const FOLDERS = ["f1", "f2"];
const piece = fc.constantFrom("a", "b", "\n", "😀", "word ");
const words = fc.array(piece, { maxLength: 6 }).map((p) => p.join(""));

type Change =
  | { t: "create"; id: string; body: string; folder?: string }
  | { t: "set"; id: string; n: number }
  | { t: "patch"; id: string; key: string; n: number }
  | { t: "move"; id: string; folder: string }
  | { t: "remove"; id: string }
  | { t: "folder"; id: string }
  | { t: "read"; folder: string; id: string }
  | { t: "blind"; id: string; words: string }
  | { t: "save"; id: string; words: string }
  | { t: "deny"; id: string }
  | { t: "group"; items: Change[] };

const single: fc.Arbitrary<Change> = fc.oneof(
  fc.record({ t: fc.constant("create" as const), id: fc.constantFrom(...NOTES), body: words, folder: fc.option(fc.constantFrom(...FOLDERS), { nil: undefined }) }),
  fc.record({ t: fc.constant("set" as const), id: fc.constantFrom(...NOTES), n: fc.nat(5) }),
  fc.record({ t: fc.constant("patch" as const), id: fc.constantFrom(...NOTES), key: fc.constantFrom("k", "__proto__"), n: fc.nat(5) }),
  fc.record({ t: fc.constant("move" as const), id: fc.constantFrom(...NOTES), folder: fc.constantFrom(...FOLDERS) }),
  fc.record({ t: fc.constant("remove" as const), id: fc.constantFrom(...NOTES) }),
  fc.record({ t: fc.constant("folder" as const), id: fc.constantFrom(...FOLDERS) }),
  fc.record({ t: fc.constant("read" as const), folder: fc.constantFrom(...FOLDERS), id: fc.constantFrom(...NOTES) }),
  fc.record({ t: fc.constant("blind" as const), id: fc.constantFrom(...NOTES), words }),
  fc.record({ t: fc.constant("save" as const), id: fc.constantFrom(...NOTES), words }),
  fc.record({ t: fc.constant("deny" as const), id: fc.constantFrom(...NOTES) }),
);
const change: fc.Arbitrary<Change> = fc.oneof({ weight: 6, arbitrary: single }, { weight: 1, arbitrary: fc.array(single, { minLength: 2, maxLength: 3 }).map((items) => ({ t: "group" as const, items })) });

type Event = { e: "apply"; change: Change } | { e: "ack"; count: number } | { e: "remote"; change: Change } | { e: "whole" } | { e: "undo"; drop: number };
const event: fc.Arbitrary<Event> = fc.oneof(
  { weight: 5, arbitrary: change.map((c) => ({ e: "apply" as const, change: c })) },
  { weight: 2, arbitrary: fc.nat(3).map((count) => ({ e: "ack" as const, count: count + 1 })) },
  { weight: 2, arbitrary: single.map((c) => ({ e: "remote" as const, change: c })) },
  { weight: 1, arbitrary: fc.constant({ e: "whole" as const }) },
  { weight: 1, arbitrary: fc.nat(9).map((drop) => ({ e: "undo" as const, drop })) },
);

let k = 0;
let groups = 0;
function mutationsOf(c: Change, device: string): { mutation: Mutation; words?: string }[] {
  const id = `${device}.${++k}`;
  switch (c.t) {
    case "create":
      return [{ mutation: { id, name: "create", args: { id: c.id, texts: { body: c.body }, values: c.folder === undefined ? {} : { folder: c.folder } } } }];
    case "set":
      return [{ mutation: { id, name: "set", args: { id: c.id, values: { n: c.n } } } }];
    case "patch":
      return [{ mutation: { id, name: "patch", args: { id: c.id, patch: { set: { [c.key]: c.n } } } } }];
    case "move":
      return [{ mutation: { id, name: "move", args: { id: c.id, folder: c.folder } } }];
    case "remove":
      return [{ mutation: { id, name: "remove", args: { id: c.id } } }];
    case "folder":
      return [{ mutation: { id, name: "do", args: { steps: [{ op: "create", kind: "folder", id: c.id }] } } }];
    case "read":
      return [{ mutation: { id, name: "do", args: { steps: [{ op: "find", key: c.folder }, { op: "folders" }, { op: "read", id: c.id }] } } }];
    case "blind":
      return [{ mutation: { id, name: "$text", args: { kind: "note", id: c.id, field: "body", change: { base: { text: "", hash: hashText("") }, whole: c.words } } }, words: c.words }];
    case "save":
      return [{ mutation: { id, name: "$text", args: { kind: "note", id: c.id, field: "body", change: { base: { text: "", hash: hashText("") }, whole: c.words } } } }];
    case "deny":
      return [{ mutation: { id, name: "create", args: { id: c.id, deny: true } } }];
    case "group": {
      const g = `g${++groups}`;
      const members = c.items.flatMap((i) => mutationsOf(i, device));
      return members.map((m, index) => ({ ...m, mutation: { ...m.mutation, atomic: { id: g, index, of: members.length } } }));
    }
  }
}

/** The acked state: a door over a shelf, and the device's maps of it, some words only on disk. */
class AckedShelf {
  readonly door = new MemorySource(testKinds);
  seq = 0;
  readonly acked: Acked = { rows: new Map(), texts: new Map() };

  constructor() {
    readWordsWith(this.acked.texts as Map<string, unknown>, async (keys) => {
      const out = new Map<string, string>();
      for (const key of keys) {
        const words = this.door.texts.get(key);
        if (words !== undefined) out.set(key, words);
      }
      return out;
    });
  }

  /** Lands mutations at the door; answers the acked rows as they stood before, by key. */
  async land(mutations: Mutation[], at = DOOR_TIME + this.seq): Promise<{ rows: Map<string, Row | undefined>; texts: Set<string> }> {
    const { entries } = await runMutations(testApp, this.door, { device: "other", mutations }, owner, this.seq, at, undefined, false);
    const rows = new Map<string, Row | undefined>();
    const texts = new Set<string>();
    for (const entry of entries) {
      for (const t of entry.touched) {
        const key = rowKey(t.kind, t.id);
        if (!rows.has(key)) rows.set(key, this.acked.rows.get(key));
        if (t.text !== undefined || t.removed === true) texts.add(key);
      }
      applyEntry(this.door, entry, testKinds);
      this.seq = entry.seq;
    }
    for (const key of rows.keys()) {
      const row = this.door.rows.get(key);
      if (row === undefined) this.acked.rows.delete(key);
      else this.acked.rows.set(key, row);
      for (const field of testKinds.note?.text ?? []) {
        const tk = key + "\0" + field;
        const w = this.door.texts.get(tk);
        // Every other text is kept only on the disk.
        if (w === undefined || row === undefined) this.acked.texts.delete(tk);
        else this.acked.texts.set(tk, this.seq % 2 === 0 ? ON_DISK : w);
      }
    }
    return { rows, texts };
  }
}

function readOf(f: () => unknown): string {
  try {
    return canonicalJson(f() ?? null);
  } catch (e) {
    if (e instanceof WordsNotRead) return "words not read";
    throw e;
  }
}

/** Every read of the interface, at the end and at places inside the queue. */
function reads(live: Live, steps: readonly Step[]): string {
  const out: string[] = [];
  const places = [Infinity, ...steps.filter((_, i) => i % 2 === 0).map((s) => s.k)];
  for (const p of places) {
    const v = live.view(p);
    for (const id of NOTES) {
      out.push(readOf(() => v.row("note", id)), readOf(() => v.text("note", id, "body")), readOf(() => v.print("note", id, "body")), readOf(() => v.lastChange("note", id)));
    }
    for (const id of FOLDERS) out.push(readOf(() => v.row("folder", id)), readOf(() => v.find("note", "folder", id).map((r) => r.id).sort()));
    out.push(readOf(() => v.rows("note").map((r) => r.id).sort()), readOf(() => v.rows("folder").map((r) => r.id).sort()));
  }
  for (const s of steps) out.push(canonicalJson(ranRead(live, s.k) ?? null));
  return out.join("\n");
}

/**
 * What a step ran, as a fresh replay would run it. A blind unit is not run again when only the
 * revisions of a row it writes moved: the revisions its run started from are left as they were.
 */
function ranRead(live: Live, k: number): Ran | undefined {
  const ran = live.ranOf(k);
  if (ran === undefined || "refused" in ran || live.members.get(k)?.unit.blind !== true) return ran;
  const touched = ran.touched.map(({ mrevBefore: _m, text, ...rest }) => {
    if (text === undefined) return rest;
    const fields: Record<string, Omit<TextChange, "revBefore">> = {};
    for (const [field, { revBefore: _r, ...change }] of Object.entries(text)) fields[field] = change;
    return { ...rest, text: fields };
  });
  return { ...ran, touched } as Ran;
}

function liveRows(live: Live): Map<string, string> {
  const out = new Map<string, string>();
  for (const id of NOTES) out.set(rowKey("note", id), readOf(() => [live.row("note", id), live.print("note", id, "body")]));
  for (const id of FOLDERS) out.set(rowKey("folder", id), readOf(() => live.row("folder", id)));
  return out;
}

async function scenario(setup: Change[], events: Event[]): Promise<void> {
  const shelf = new AckedShelf();
  await shelf.land(setup.flatMap((c) => mutationsOf(c, "other").map((m) => m.mutation)));
  const live = Live.empty(testApp, shelf.acked, undefined);
  let steps: Step[] = [];
  for (const ev of events) {
    const before = liveRows(live);
    live.begin();
    let taken: Map<string, { row: Row | undefined; prints: Map<string, TextPrint> }> | undefined;
    if (ev.e === "apply") {
      for (const m of mutationsOf(ev.change, "dev")) {
        const step: Step = { mutation: m.mutation, at: DOOR_TIME, k: ++k, ...(m.words === undefined ? {} : { words: m.words }) };
        const isGroup = m.mutation.atomic !== undefined;
        steps.push(step);
        if (!isGroup) {
          const ran = await live.apply(step, "dev", owner, false, true);
          if ("refused" in ran) steps.pop();
        }
      }
      if (ev.change.t === "group") await live.rework(steps, undefined, "dev", owner);
    } else if (ev.e === "ack" || ev.e === "remote") {
      const landing = ev.e === "ack" ? steps.slice(0, ev.count) : [];
      const mutations = ev.e === "ack" ? landing.map((s) => s.mutation) : mutationsOf(ev.change, "other").map((m) => m.mutation);
      // A group is landed whole or not at all.
      while (ev.e === "ack" && landing.length < steps.length && landing[landing.length - 1]?.mutation.atomic !== undefined && steps[landing.length]?.mutation.atomic?.id === landing[landing.length - 1]?.mutation.atomic?.id) {
        landing.push(steps[landing.length] as Step);
        mutations.push((landing[landing.length - 1] as Step).mutation);
      }
      // What the view showed of every row before the acked maps change.
      const shown = new Map<string, { row: Row | undefined; prints: Map<string, TextPrint> }>();
      for (const [kind, ids] of [["note", NOTES], ["folder", FOLDERS]] as const) {
        for (const id of ids) {
          const prints = new Map<string, TextPrint>();
          const print = kind === "note" ? live.print(kind, id, "body") : undefined;
          if (print !== undefined) prints.set("body", print);
          shown.set(rowKey(kind, id), { row: live.row(kind, id), prints });
        }
      }
      const changed = await shelf.land(mutations);
      taken = new Map();
      for (const key of changed.rows.keys()) {
        const was = shown.get(key);
        if (was !== undefined) taken.set(key, was);
      }
      steps = steps.slice(landing.length);
      await live.rework(steps, { rows: changed.rows, texts: changed.texts }, "dev", owner);
    } else if (ev.e === "whole") {
      await live.rework(steps, undefined, "dev", owner, { whole: true });
    } else {
      const wanted = reads(live, steps);
      const fewer = steps.filter((_, i) => i !== ev.drop % Math.max(1, steps.length));
      const undo = await live.rework(fewer, undefined, "dev", owner);
      undo();
      expect(reads(live, steps)).toBe(wanted);
    }
    const replay = await Live.replay(testApp, shelf.acked, steps, "dev", owner);
    expect(reads(live, steps)).toBe(reads(replay, steps));
    const after = liveRows(live);
    const told = live.changes(taken);
    const differ = new Set([...after.keys()].filter((key) => after.get(key) !== before.get(key)));
    if (ev.e === "apply" || ev.e === "whole" || ev.e === "undo") expect([...told].filter((key) => after.has(key)).sort()).toEqual([...differ].sort());
    else expect([...told].filter((key) => after.has(key)).sort()).toEqual([...differ].sort());
  }
      }

describe("the live view", () => {
  it("reads after every event what a fresh replay of the same state reads, and tells exactly what changed", async () => {
    await fc.assert(
      fc.asyncProperty(fc.array(single, { maxLength: 6 }), fc.array(event, { minLength: 1, maxLength: 12 }), scenario),
      { numRuns: 150 },
    );
  }, 240_000);

  it("passes the cases that once broke it", async () => {
    const examples: [Change[], Event[]][] = [
      [
        [{ t: "create", id: "b", body: "" }],
        [
          { e: "apply", change: { t: "group", items: [{ t: "save", id: "a", words: "" }, { t: "save", id: "c", words: "" }] } },
          { e: "remote", change: { t: "create", id: "a", body: "" } },
          { e: "ack", count: 1 },
          { e: "remote", change: { t: "move", id: "a", folder: "f1" } },
        ],
      ],
      // The save reads the acked words from the disk; once it lands, a group queued behind it
      // reads the words the save left, not those read before.
      [
        [
          { t: "remove", id: "a" },
          { t: "create", id: "c", body: "" },
        ],
        [
          { e: "apply", change: { t: "save", id: "c", words: "a" } },
          { e: "remote", change: { t: "read", folder: "f1", id: "a" } },
          {
            e: "apply",
            change: {
              t: "group",
              items: [
                { t: "read", folder: "f1", id: "a" },
                { t: "read", folder: "f1", id: "c" },
              ],
            },
          },
          { e: "ack", count: 1 },
        ],
      ],
      // Another device moves a note into the folder it is in: only its revisions move, under a
      // blind save of its words.
      [
        [
          { t: "create", id: "b", body: "", folder: "f1" },
          { t: "folder", id: "f1" },
        ],
        [
          { e: "apply", change: { t: "blind", id: "b", words: "" } },
          { e: "remote", change: { t: "move", id: "b", folder: "f1" } },
        ],
      ],
    ];
    for (const [setup, events] of examples) await scenario(setup, events);
  });

  it("the press and the door agree: the door's run of the queue over the acked rows leaves the rows the view shows", async () => {
    // A change the person may not make shows with `beyond` and is the door's to refuse: left out here.
    const allowed = change.filter((c) => c.t !== "deny" && (c.t !== "group" || c.items.every((i) => i.t !== "deny")));
    await fc.assert(
      fc.asyncProperty(fc.array(single, { maxLength: 6 }), fc.array(allowed, { minLength: 1, maxLength: 8 }), async (setup, changes) => {
        const shelf = new AckedShelf();
        await shelf.land(setup.flatMap((c) => mutationsOf(c, "other").map((m) => m.mutation)));
        const steps: Step[] = changes.flatMap((c) => mutationsOf(c, "dev")).map((m) => ({ mutation: m.mutation, at: DOOR_TIME, k: ++k }));
        const live = await Live.replay(testApp, shelf.acked, steps, "dev", owner);
        // A refused change takes what follows of its rows with it at the door; the device drops
        // such changes from its queue before it sends them, so the two agree on queues that ran.
        if (steps.some((s) => "refused" in (live.ranOf(s.k) ?? { refused: "" }))) return;
        const shown = new Map<string, unknown>();
        for (const id of NOTES) shown.set(rowKey("note", id), live.row("note", id)?.values ?? null);
        for (const id of FOLDERS) shown.set(rowKey("folder", id), live.row("folder", id)?.values ?? null);
        const texts = NOTES.map((id) => live.view(Infinity).textAsync("note", id, "body"));
        const shownTexts = await Promise.all(texts);
        await shelf.land(steps.map((s) => s.mutation), DOOR_TIME);
        const after = await Live.replay(testApp, shelf.acked, [], "dev", owner);
        for (const [key, values] of shown) {
          const [kind, id] = [key.slice(0, key.indexOf("\0")), key.slice(key.indexOf("\0") + 1)];
          expect(canonicalJson(after.row(kind, id)?.values ?? null)).toBe(canonicalJson(values));
        }
        expect(await Promise.all(NOTES.map((id) => after.view(Infinity).textAsync("note", id, "body")))).toEqual(shownTexts);
      }),
      { numRuns: 100 },
    );
  }, 240_000);
});

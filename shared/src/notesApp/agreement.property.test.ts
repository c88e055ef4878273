import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { applyEntry, Behind, newRun, settleRun } from "../engine/apply";
import { resultOf } from "../engine/memorySource.test-support";
import { RequestError, type Mutation } from "../engine/model";
import { runMutations, type Actor } from "../engine/run";
import { actorArb, copyOf, doorRun as runAtDoor, shelfFrom, shelfPlan, textMutation, textPlan } from "./agreement.test-support";
import { NOTES_KINDS } from "./kinds";
import { checkedFixtureApp, mutation, NotesShelf } from "./notesShelf.test-support";
import { NOTES_MUTATORS } from "./mutators/index";

const RUNS = { numRuns: 150 };
const TIME = 1_800_000_000_000;
const OWNER: Actor = { uid: "u1", role: "owner" };
// The door's app with its check: readers' grants take part in every property.
const app = checkedFixtureApp;

/** The notes words a change may be refused with, the engine's among them. */
const WORDS = new Set(["bad_args", "no_grant", "owner_only", "exists", "deleted", "too_large", "properties_too_large", "meta_too_large", "workspace_changed", "destination_gone", "serial_exhausted", "no_row", "atomic"]);
const REQUEST_ERRORS = new Set(["400 base_hash", "400 edits", "409 needs_base", "400 shape", "400 mutation", "400 base", "400 prev"]);

const doorRun = (shelf: NotesShelf, mutations: Mutation[], actor: Actor = OWNER, atPress = false) => runAtDoor(shelf, mutations, REQUEST_ERRORS, actor, atPress);

describe("notes agreement", () => {
  it("(a) the door's entries landed one by one and batched give its rows; landing again changes nothing", async () => {
    await fc.assert(
      fc.asyncProperty(shelfPlan, fc.array(textPlan, { minLength: 1, maxLength: 4 }), async (plan, saves) => {
        const shelf = await shelfFrom(plan);
        const mutations = saves.map((s) => textMutation(s, shelf.source));
        const answer = await doorRun(shelf, mutations);
        if (answer === undefined) return;
        const want = resultOf(shelf.source, answer.overlay).dump();
        const oneByOne = copyOf(shelf.source);
        for (const e of answer.entries) applyEntry(oneByOne, e, NOTES_KINDS);
        expect(oneByOne.dump()).toBe(want);
        for (const e of answer.entries) {
          try {
            applyEntry(oneByOne, e, NOTES_KINDS);
          } catch (error) {
            expect(error).toBeInstanceOf(Behind);
          }
        }
        expect(oneByOne.dump()).toBe(want);
        const batched = copyOf(shelf.source);
        const run = newRun();
        for (const e of answer.entries) applyEntry(batched, e, NOTES_KINDS, run.later, run.checks);
        settleRun(batched, run, NOTES_KINDS, false);
        expect(batched.dump()).toBe(want);
      }),
      RUNS,
    );
  });

  it("(b) with current bases the press gives the door's touches", async () => {
    await fc.assert(
      fc.asyncProperty(shelfPlan, textPlan, actorArb, async (plan, save, actor) => {
        const shelf = await shelfFrom(plan);
        const m = textMutation({ ...save, stale: "fresh" }, shelf.source);
        const door = await doorRun(shelf, [m], actor);
        const press = await doorRun(shelf, [m], actor, true);
        expect(press === undefined).toBe(door === undefined);
        if (door === undefined || press === undefined) return;
        expect(press.entries[0]?.refused).toBe(door.entries[0]?.refused);
        expect(press.entries[0]?.touched).toEqual(door.entries[0]?.touched);
      }),
      RUNS,
    );
  });

  it("(c) two devices saving from stale bases converge with the door after draining", async () => {
    await fc.assert(
      fc.asyncProperty(shelfPlan, fc.array(textPlan, { minLength: 1, maxLength: 3 }), fc.array(textPlan, { minLength: 1, maxLength: 3 }), async (plan, first, second) => {
        const shelf = await shelfFrom(plan);
        const start = shelf.seq;
        const replicas = [copyOf(shelf.source), copyOf(shelf.source)];
        // Both devices made their saves over the same shelf; the second's land after the first's.
        const a = first.map((s) => textMutation(s, shelf.source));
        const b = second.map((s) => textMutation(s, shelf.source));
        for (const ms of [a, b]) {
          const answer = await doorRun(shelf, ms);
          if (answer !== undefined) shelf.land(answer.entries);
        }
        for (const replica of replicas) for (const e of shelf.log.slice(start)) applyEntry(replica, e, NOTES_KINDS);
        const door = shelf.source.plainCopy().dump();
        for (const replica of replicas) expect(replica.dump()).toBe(door);
      }),
      RUNS,
    );
  });

  it("(d) arguments of any shape to any name land, are refused with a notes word, or answer a request error of the table", async () => {
    const names = fc.constantFrom(...Object.keys(NOTES_MUTATORS), "note.create", "constructor", "__proto__", "bulk.trash");
    const deep = fc.letrec((tie) => ({ value: fc.oneof({ depthSize: "small" }, fc.jsonValue(), fc.array(tie("value"), { maxLength: 3 }), fc.dictionary(fc.constantFrom("__proto__", "kind", "field", "id", "change", "base", "baseRev", "sets"), tie("value"), { maxKeys: 4 })) })).value;
    const args = fc.oneof(
      fc.dictionary(fc.constantFrom("kind", "field", "id", "change", "baseRev", "title", "sets", "deletes", "folderId", "libraryId", "heldFrontmatter", "row", "lost", "workspaceGuard", "__proto__", "properties"), deep, { maxKeys: 8 }),
      fc.record({ kind: fc.constant("note"), field: fc.constant("body"), id: fc.constantFrom("00000000000000000000000N01", "__proto__"), change: deep, baseRev: deep }),
    );
    await fc.assert(
      fc.asyncProperty(shelfPlan, names, args, actorArb, async (plan, name, raw, actor) => {
        const shelf = await shelfFrom(plan);
        let answer;
        try {
          answer = await runMutations(app, shelf.source, { device: "dev", mutations: [mutation(name, raw as Record<string, unknown>)] }, actor, shelf.seq, TIME, undefined, false);
        } catch (e) {
          expect(e).toBeInstanceOf(RequestError);
          const error = e as RequestError;
          expect([...REQUEST_ERRORS, "400 kind", "400 text_field", "400 map_field"]).toContain(`${error.status} ${error.code}`);
          return;
        }
        const refused = answer.entries[0]?.refused;
        if (refused !== undefined) expect(WORDS.has(refused)).toBe(true);
      }),
      RUNS,
    );
  });
});

import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { applyEntry, Behind, newRun, settleRun } from "../engine/apply";
import { resultOf } from "../engine/memorySource.test-support";
import type { Mutation } from "../engine/model";
import type { Actor } from "../engine/run";
import { anyChange } from "./agreement.generators.test-support";
import { actorArb, copyOf, doorRun, shelfFrom, shelfPlan } from "./agreement.test-support";
import { NOTES_KINDS } from "./kinds";
import type { NotesShelf } from "./notesShelf.test-support";

const RUNS = { numRuns: 150 };
const OWNER: Actor = { uid: "u1", role: "owner" };
const REQUEST_ERRORS = new Set(["400 base_hash", "400 edits", "409 needs_base"]);
/** Every word a notes change may be refused with, the engine's among them. */
const WORDS = new Set([
  "bad_args",
  "no_grant",
  "owner_only",
  "exists",
  "deleted",
  "too_large",
  "properties_too_large",
  "meta_too_large",
  "reserved_name",
  "workspace_changed",
  "destination_gone",
  "no_bytes",
  "no_body",
  "base_hash",
  "patch_mismatch",
  "invalid_steps",
  "not_serial",
  "serial_exhausted",
  "branch",
  "trashed",
  "destination_unavailable",
  "stale",
  "needs_trash",
  "no_row",
  "atomic",
]);

const run = (shelf: NotesShelf, mutations: Mutation[], actor: Actor = OWNER, atPress = false) => doorRun(shelf, mutations, REQUEST_ERRORS, actor, atPress);

describe("notes agreement over every mutator", () => {
  it("(a) the door's entries landed one by one and batched give its rows; landing again changes nothing; every refusal is a notes word", async () => {
    await fc.assert(
      fc.asyncProperty(shelfPlan, fc.gen(), fc.integer({ min: 1, max: 4 }), actorArb, async (plan, g, count, actor) => {
        const shelf = await shelfFrom(plan);
        const mutations = Array.from({ length: count }, () => g(() => anyChange(shelf.source)));
        const answer = await run(shelf, mutations, actor);
        if (answer === undefined) return;
        for (const entry of answer.entries) {
          if (entry.refused !== undefined) expect(WORDS.has(entry.refused), entry.refused).toBe(true);
          for (const reason of Object.keys(entry.partial ?? {})) expect(WORDS.has(reason), reason).toBe(true);
        }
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
        const r = newRun();
        for (const e of answer.entries) applyEntry(batched, e, NOTES_KINDS, r.later, r.checks);
        settleRun(batched, r, NOTES_KINDS, false);
        expect(batched.dump()).toBe(want);
      }),
      RUNS,
    );
  }, 120_000);

  it("(b) the press gives the door's refusals and touches, but for the press-only reserved_name", async () => {
    await fc.assert(
      fc.asyncProperty(shelfPlan, fc.gen(), actorArb, async (plan, g, actor) => {
        const shelf = await shelfFrom(plan);
        const m = g(() => anyChange(shelf.source));
        const door = await run(shelf, [m], actor);
        const press = await run(shelf, [m], actor, true);
        expect(press === undefined).toBe(door === undefined);
        if (door === undefined || press === undefined) return;
        const pressed = press.entries[0];
        if (pressed?.refused === "reserved_name" || pressed?.partial?.["reserved_name"] !== undefined) return;
        expect(pressed?.refused).toBe(door.entries[0]?.refused);
        expect(pressed?.partial).toEqual(door.entries[0]?.partial);
        expect(pressed?.touched).toEqual(door.entries[0]?.touched);
      }),
      RUNS,
    );
  }, 120_000);

  it("(c) two devices' changes made over one shelf converge with the door on every replica", async () => {
    await fc.assert(
      fc.asyncProperty(shelfPlan, fc.gen(), async (plan, g) => {
        const shelf = await shelfFrom(plan);
        const start = shelf.seq;
        const replicas = [copyOf(shelf.source), copyOf(shelf.source)];
        const first = Array.from({ length: 2 }, () => g(() => anyChange(shelf.source)));
        const second = Array.from({ length: 2 }, () => g(() => anyChange(shelf.source)));
        for (const ms of [first, second]) {
          const answer = await run(shelf, ms);
          if (answer !== undefined) shelf.land(answer.entries);
        }
        for (const replica of replicas) for (const e of shelf.log.slice(start)) applyEntry(replica, e, NOTES_KINDS);
        const door = shelf.source.plainCopy().dump();
        for (const replica of replicas) expect(replica.dump()).toBe(door);
      }),
      RUNS,
    );
  }, 120_000);
});

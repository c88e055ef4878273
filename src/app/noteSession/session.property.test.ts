// Random interleavings of typing in an editing session, saves made by another writer on the
// stored note, source-mode edits and closes: once everything settles, the session's draft and
// the stored body are equal, and every line the session typed that the other writer did not
// change or delete is in it.

import fc from "fast-check";
import { describe, expect, test } from "vitest";

import { NoteSession } from "./session";
import { FakeClock, MemoryStore } from "./session.test-support";

const SCOPE = { accountId: "u1", shelfId: "S1", generation: 1 };

type Op =
  | { kind: "typeA"; at: number }
  | { kind: "writeB"; at: number; how: "insert" | "delete" | "change" }
  | { kind: "source"; at: number }
  | { kind: "wait"; ms: number }
  | { kind: "close" };

const op: fc.Arbitrary<Op> = fc.oneof(
  { weight: 5, arbitrary: fc.record({ kind: fc.constant("typeA" as const), at: fc.nat(50) }) },
  { weight: 3, arbitrary: fc.record({ kind: fc.constant("writeB" as const), at: fc.nat(50), how: fc.constantFrom("insert" as const, "delete" as const, "change" as const) }) },
  { weight: 1, arbitrary: fc.record({ kind: fc.constant("source" as const), at: fc.nat(50) }) },
  { weight: 3, arbitrary: fc.record({ kind: fc.constant("wait" as const), ms: fc.integer({ min: 0, max: 4_000 }) }) },
  { weight: 1, arbitrary: fc.constant({ kind: "close" as const }) },
);

function lines(text: string): string[] {
  return text === "" ? [] : text.replace(/\n$/, "").split("\n");
}

function join(list: string[]): string {
  return list.length === 0 ? "" : list.join("\n") + "\n";
}

async function open(store: MemoryStore, clock: FakeClock, n: number): Promise<NoteSession> {
  const read = await store.read();
  if (read.status !== "available") throw new Error("unreadable");
  return new NoteSession({ sessionId: "E" + n, noteId: "N1", scope: SCOPE, store, clock, start: { kind: "stored", note: read.note } });
}

describe("the editing session against another writer", () => {
  test("once settled, the draft and the stored body agree and keep every line typed here that the other writer left alone", async () => {
    await fc.assert(
      fc.asyncProperty(fc.array(op, { minLength: 1, maxLength: 40 }), async (ops) => {
        const clock = new FakeClock();
        const store = new MemoryStore(clock, { draft: { title: "T", content: "one\ntwo\nthree\n" } });
        let opened = 1;
        let session = await open(store, clock, opened);
        const typed: string[] = [];
        const touchedByB = new Set<string>();
        let n = 0;
        for (const o of ops) {
          if (o.kind === "typeA") {
            const now = lines(session.readDraft().content);
            const line = "a" + ++n;
            now.splice(o.at % (now.length + 1), 0, line);
            typed.push(line);
            session.markBodyEdited(() => join(now));
          } else if (o.kind === "source") {
            const now = lines(session.readDraft().content);
            const line = "s" + ++n;
            now.splice(o.at % (now.length + 1), 0, line);
            typed.push(line);
            const end = session.beginInput();
            session.replaceSource(join(now));
            end();
            session.leaveSource();
          } else if (o.kind === "writeB") {
            const theirs = lines(store.note?.draft.content ?? "");
            const at = o.at % (theirs.length + (o.how === "insert" ? 1 : 0));
            if (o.how === "insert") theirs.splice(at, 0, "b" + ++n);
            else if (theirs.length > 0) {
              touchedByB.add(theirs[at] as string);
              if (o.how === "delete") theirs.splice(at, 1);
              else theirs[at] = "b" + ++n;
            }
            store.remote({ content: join(theirs) });
          } else if (o.kind === "wait") await clock.advance(o.ms);
          else {
            await session.close("save");
            session = await open(store, clock, ++opened);
          }
        }
        await clock.advance(60_000);
        await session.refresh();
        await session.flush();
        await clock.advance(60_000);
        const draft = session.readDraft().content;
        expect(draft).toBe(store.note?.draft.content);
        const kept = new Set(lines(draft));
        for (const line of typed) if (!touchedByB.has(line)) expect(kept.has(line), line + " in " + JSON.stringify(draft)).toBe(true);
      }),
      { numRuns: 400 },
    );
  });
});

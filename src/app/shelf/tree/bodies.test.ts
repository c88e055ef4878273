// Missing bodies are loaded 24 a request while followed, again when the set changes, never
// after the follower stopped; a failed load ends its round quietly.

import { expect, test } from "vitest";
import type { QueryAnswer } from "../types";
import { followShelfTreeBodies } from "./bodies";

function source(initial: string[]) {
  let answer: QueryAnswer = { status: "available", missingBodyIds: initial };
  const listeners = new Set<() => void>();
  return {
    tree: { getSnapshot: () => answer, subscribe: (fn: () => void) => (listeners.add(fn), () => void listeners.delete(fn)) },
    set(ids: string[]) {
      answer = { status: "available", missingBodyIds: ids };
      for (const fn of [...listeners]) fn();
    },
    listeners,
  };
}
const ids = (n: number, p = "N") => Array.from({ length: n }, (_, i) => p + i);
const settle = () => new Promise((done) => setTimeout(done, 0));

test("50 missing bodies load in requests of 24, 24 and 2; a change loads the new set; stopping ends it", async () => {
  const s = source(ids(50));
  const asked: number[] = [];
  const stop = followShelfTreeBodies(s.tree, async (batch) => void asked.push(batch.length));
  await settle();
  expect(asked).toEqual([24, 24, 2]);
  s.set(ids(3, "M"));
  await settle();
  expect(asked).toEqual([24, 24, 2, 3]);
  stop();
  expect(s.listeners.size).toBe(0);
  s.set(ids(5, "Z"));
  await settle();
  expect(asked).toEqual([24, 24, 2, 3]);
});

test("a failed load ends its round quietly and the same set is asked again on the next change", async () => {
  const s = source(ids(30));
  let calls = 0;
  const stop = followShelfTreeBodies(s.tree, async () => {
    calls++;
    if (calls === 1) throw new Error("offline");
  });
  await settle();
  expect(calls).toBe(1);
  s.set(ids(30));
  await settle();
  expect(calls).toBe(3);
  stop();
});

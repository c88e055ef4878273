// The drain lands a run of entries as one `Run`: a note another device changed by 100 entries is
// hashed once, as the last entry leaves it, not once an entry. Counted on the hash function itself.

import { describe, expect, test, vi } from "vitest";
import { hashText } from "../../hash";
import { newId } from "../../ids";
import { LocalDoor, syncEngine } from "./sync.test-support";

vi.mock("../../hash", async (importOriginal) => {
  const hash = await importOriginal<typeof import("../../hash")>();
  return { ...hash, hashText: vi.fn(hash.hashText) };
});

const MARK = "a note changed a hundred times\n";

describe("the drain as one run", () => {
  test("a note changed by 100 entries is hashed once when they are received together", async () => {
    const door = new LocalDoor();
    const writer = (await syncEngine(door.transport(), undefined, "shelf", undefined, newId)).engine;
    const reader = (await syncEngine(door.transport(), undefined, "shelf", undefined, newId)).engine;
    await writer.pull();
    await writer.mutate("create", { id: "n", texts: { body: MARK } });
    expect(await writer.push()).toBe("done");
    await reader.pull();
    let words = MARK;
    for (let i = 0; i < 100; i++) {
      words += `line ${i}\n`;
      await writer.saveText("note", "n", "body", words, { sitting: i });
      expect(await writer.push()).toBe("done");
    }
    expect(door.door.seq).toBe(101);
    const counted = vi.mocked(hashText);
    counted.mockClear();
    await reader.pull();
    expect(await reader.text("note", "n", "body")).toBe(words);
    const versions = counted.mock.calls.filter(([text]) => text.startsWith(MARK));
    expect(versions).toHaveLength(1);
    expect(versions[0]?.[0]).toBe(words);
  });
});

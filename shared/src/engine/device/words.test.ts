import { describe, expect, it } from "vitest";
import { textKey } from "../model";
import type { App } from "../run";
import { testApp } from "../testApp.test-support";
import { ON_DISK } from "../words";
import { ackedNote, ackRows, engineOn, MemoryDevice } from "./engine.test-support";
import { WORDS_RAM_KEEP, WORDS_RAM_MAX } from "./types";

describe("the words budget", () => {
  it("17,000,000 counted bytes fall to at most 12,000,000 after the next step, pending rows' words kept; words only on disk come back in one read", async () => {
    const device = new MemoryDevice();
    // Notes as long as a shelf may hold: no cap of the test app's own.
    const app: App = { ...testApp, kinds: { ...testApp.kinds, note: { ...testApp.kinds.note, textMaxBytes: undefined } } };
    const t = await engineOn(device, "shelf", app);
    // Seventeen notes of 500,000 UTF-16 units: 1,000,000 counted bytes each.
    const notes = Array.from({ length: 17 }, (_, i) => ackedNote(`n${i}`, `${i}\n`.padEnd(500_000, "w")));
    ackRows(t.disk, notes.slice(0, 10));
    await t.engine.setFacts(t.engine.facts);
    // A pending change of the oldest note keeps its words whatever their age.
    await t.engine.mutate("set", { id: "n0", values: { n: 1 } });
    ackRows(t.disk, notes.slice(10));
    expect(t.engine.words.bytes).toBe(17_000_000);
    expect(t.engine.words.bytes).toBeGreaterThan(WORDS_RAM_MAX);
    await t.engine.setFacts(t.engine.facts);
    expect(t.engine.words.bytes).toBeLessThanOrEqual(WORDS_RAM_KEEP);
    const texts = t.disk.mem.texts as Map<string, unknown>;
    expect(typeof texts.get(textKey("note", "n0", "body"))).toBe("string");
    const gone = notes.map((n) => textKey("note", n.row.id, "body")).filter((k) => texts.get(k) === ON_DISK);
    expect(gone.length).toBe(5);
    expect(gone).not.toContain(textKey("note", "n0", "body"));

    let reads = 0;
    const read = t.disk.readTexts.bind(t.disk);
    t.disk.readTexts = async (keys) => {
      reads++;
      return read(keys);
    };
    const words = await t.engine.ackedWords(gone);
    expect(reads).toBe(1);
    expect([...words.values()].map((w) => w.length)).toEqual(gone.map(() => 500_000));
    expect(gone.every((k) => texts.get(k) === ON_DISK)).toBe(true);
    const id = gone[1]?.split("\0")[1] as string;
    expect(await t.engine.text("note", id, "body")).toBe(notes.find((n) => n.row.id === id)?.texts.body);
    expect(reads).toBe(2);
    // A save over words only on disk reads them once and runs.
    expect(await t.engine.saveText("note", gone[2]?.split("\0")[1] as string, "body", "short now")).toMatchObject({ status: "applied" });
  });

  it("words the disk already held when the engine booted count as the oldest from the first step", async () => {
    const device = new MemoryDevice();
    const app: App = { ...testApp, kinds: { ...testApp.kinds, note: { ...testApp.kinds.note, textMaxBytes: undefined } } };
    const first = await engineOn(device, "shelf", app);
    ackRows(first.disk, Array.from({ length: 17 }, (_, i) => ackedNote(`n${i}`, `${i}\n`.padEnd(500_000, "w"))));
    first.disk.close();
    const again = await engineOn(device, "shelf", app);
    await again.engine.setFacts(again.engine.facts);
    expect(again.engine.words.bytes).toBeLessThanOrEqual(WORDS_RAM_KEEP);
    const texts = again.disk.mem.texts as Map<string, unknown>;
    expect(texts.get(textKey("note", "n0", "body"))).toBe(ON_DISK);
    expect(typeof texts.get(textKey("note", "n16", "body"))).toBe("string");
  });
});

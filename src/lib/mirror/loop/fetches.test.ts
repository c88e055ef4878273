// The shell's asks for a placeholder's bytes: served only for a mirrored shelf's folder (letter
// case aside) with a file row naming that content and size; four downloads at once, one per
// content; each outcome told to the shell; asks of other shapes ignored; transfers counted.

import { describe, expect, test } from "vitest";
import { FETCHES_AT_ONCE, MirrorFetches, readFetchAsk, type FetchOutcome } from "./fetches";
import { settled } from "./timers.test-support";

const sha = (c: string) => c.repeat(64);

function setUp(rows: Record<string, { sha256: string; size: number }[]>) {
  const told: string[] = [];
  const ended: string[] = [];
  const downloads: { shelfId: string; sha256: string; finish: (o: FetchOutcome) => void }[] = [];
  const fetches = new MirrorFetches({
    shelfOfFolder: (folder) => (folder.toLowerCase() === "notes" ? "S1" : undefined),
    hasFileRow: (shelfId, sha256, size) => (rows[shelfId] ?? []).some((r) => r.sha256 === sha256 && r.size === size),
    fetchBytes: (shelfId, sha256) => new Promise<FetchOutcome>((finish) => downloads.push({ shelfId, sha256, finish })),
    invoke: async (command, args) => void told.push(`${command} ${JSON.stringify(args)}`),
    ended: (shelfId) => void ended.push(shelfId),
    log: () => undefined,
  });
  return { fetches, told, ended, downloads };
}

describe("placeholder fetches", () => {
  test("refused at once: another folder, a content no file row names, a size that differs; malformed asks are ignored", async () => {
    const { fetches, told, downloads } = setUp({ S1: [{ sha256: sha("a"), size: 3 }] });
    fetches.ask({ id: 1, folder: "Other", sha256: sha("a"), size: 3 });
    fetches.ask({ id: 2, folder: "Notes", sha256: sha("b"), size: 3 });
    fetches.ask({ id: 3, folder: "Notes", sha256: sha("a"), size: 4 });
    for (const bad of [null, [], "x", { id: -1, folder: "Notes", sha256: sha("a"), size: 3 }, { id: 4, folder: "Notes", sha256: "A".repeat(64), size: 3 }, { id: 5, folder: "Notes", sha256: sha("a") }, Object.create({ id: 6, folder: "Notes", sha256: sha("a"), size: 3 })]) fetches.ask(bad);
    await settled();
    expect(downloads).toEqual([]);
    expect(told).toEqual([1, 2, 3].map((id) => `mirror_hydrate_refused {"id":${id},"offline":false}`));
    expect(readFetchAsk({ id: 7, folder: "Notes", sha256: sha("a"), size: 0, extra: 1 })).toEqual({ id: 7, folder: "Notes", sha256: sha("a"), size: 0 });
  });

  test("four downloads at once, one per content; every ask of a content is answered by its one download; outcomes told", async () => {
    const contents = ["a", "b", "c", "d", "e", "f"].map(sha);
    const { fetches, told, ended, downloads } = setUp({ S1: contents.map((s) => ({ sha256: s, size: 1 })) });
    let id = 0;
    for (const s of contents) fetches.ask({ id: ++id, folder: "NOTES", sha256: s, size: 1 });
    fetches.ask({ id: ++id, folder: "notes", sha256: contents[0], size: 1 });
    await settled();
    expect(downloads.map((d) => d.sha256)).toEqual(contents.slice(0, FETCHES_AT_ONCE));
    expect(fetches.transfers("S1")).toBe(7);
    downloads[0]!.finish("fetched");
    downloads[1]!.finish("unanswered");
    await settled();
    expect(downloads.map((d) => d.sha256)).toEqual(contents);
    expect([...told].sort()).toEqual(['mirror_hydrate {"id":1}', 'mirror_hydrate {"id":7}', 'mirror_hydrate_refused {"id":2,"offline":true}']);
    expect(ended).toEqual(["S1", "S1"]);
    for (const d of downloads.slice(2)) d.finish("refused");
    await settled();
    expect(fetches.transfers("S1")).toBe(0);
    expect(told.filter((t) => t.includes('"offline":false'))).toHaveLength(4);
  });
});

import { describe, expect, it } from "vitest";
import { hashText } from "../hash";
import type { Mutation } from "./model";
import { Shelf } from "./shelf.test-support";
import { mutation } from "./testApp.test-support";

const create = (id: string, body: string, values: Record<string, unknown> = {}): Mutation => mutation("create", { id, texts: { body }, values });
const steps = (...list: Record<string, unknown>[]): Mutation => mutation("do", { steps: list });

describe("transaction reads and the entry's extras", () => {
  it("reads the past, kept hashes, key ranges and its own writes through the request's changes", async () => {
    const shelf = new Shelf();
    shelf.source.ranges = true;
    await shelf.door([create("a", "one", { folder: "p/x" }), create("b", "two", { folder: "p/y" })]);
    await shelf.door([mutation("$text", { kind: "note", id: "a", field: "body", change: { base: { rev: 1, hash: hashText("one") }, whole: "uno" } })]);
    const { entries } = await shelf.door([
      steps({ op: "set", id: "b", values: { folder: "q" } }, { op: "create", id: "c", values: { folder: "p/z" } }, { op: "probe", id: "a", seq: 1, prefix: "p/" }),
    ]);
    expect(entries[0]?.annotations).toEqual({
      hash: hashText("uno"),
      at: { folder: "p/x", title: "one", lines: 1, editedAt: expect.any(Number), editedBy: "u1" },
      textAt: "one",
      under: { "p/x": ["a"], "p/z": ["c"] },
      writes: 2,
    });
  });

  it("answers no kept hash over stand-in words, nothing past a source with no past, and no range without a range read", async () => {
    const shelf = new Shelf();
    await shelf.door([create("a", "one")]);
    shelf.source.standIns = true;
    (shelf.source as unknown as Record<string, unknown>).rowAt = undefined;
    const { entries } = await shelf.door([steps({ op: "probe", id: "a", seq: 1 })]);
    expect(entries[0]?.annotations).toMatchObject({ hash: null, at: null, under: {} });
  });

  it("finds and lists with the request's own changes laid over the source, and tells whether a key is taken", async () => {
    const shelf = new Shelf();
    await shelf.door([create("a", "", { folder: "f" }), create("b", "", { folder: "f" }), steps({ op: "create", kind: "folder", id: "f" })]);
    const { entries } = await shelf.door([
      steps({ op: "set", id: "a", values: { folder: "g" } }, { op: "create", id: "c", values: { folder: "f" } }, { op: "remove", kind: "folder", id: "f" }, { op: "create", kind: "folder", id: "h" }, { op: "find", key: "f" }, { op: "folders" }, { op: "taken", key: "g", id: "a" }),
    ]);
    expect(entries[0]?.annotations).toEqual({ found: ["b", "c"], folders: ["h"], taken: false });
  });

  it("carries partial rows, alone and annotations on the entry", async () => {
    const shelf = new Shelf();
    await shelf.door([create("a", "")]);
    const { entries } = await shelf.door([
      steps({ op: "set", id: "a", values: { n: 1 } }, { op: "refuseRows", reason: "no_access", rows: [{ kind: "note", id: "z" }] }, { op: "alone" }, { op: "annotate", values: JSON.parse('{"__proto__": 1, "k": 2}') }),
    ]);
    const entry = entries[0];
    expect(entry?.partial).toEqual({ no_access: [{ kind: "note", id: "z" }] });
    expect(entry?.alone).toBe(true);
    expect(Object.keys(entry?.annotations ?? {})).toEqual(["__proto__", "k"]);
    expect(Object.getPrototypeOf(entry?.annotations)).toBe(Object.prototype);
  });
});

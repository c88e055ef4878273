import { describe, expect, it } from "vitest";
import { holdFile, holdKey, isHeld, letGoOf } from "./fileHolds";
import type { SqliteHost } from "./helperSqlite";
import { replicaFileName, replicaNameOf } from "./replicaNames";
import { checkKey, keyOf, sqliteCode, tableOf } from "./sqlTables";

describe("replica file names", () => {
  it.each([
    ["Shelf 1", "^shelf%00201.db"],
    ["replica", "replica.db"],
    ["a.b_c-d", "a.b_c-d.db"],
    ["shelf", "shelf.db"],
    ["Shelf", "^shelf.db"],
    ["é/\\", "%00e9%002f%005c.db"],
    ["", ".db"],
  ])("%j maps to %j and back", (name, file) => {
    expect(replicaFileName(name)).toBe(file);
    expect(replicaNameOf(file)).toBe(name);
  });

  it.each(["shelf.DB", "^Shelf.db", "%0041.db", "notes.txt", "a^.db", "%00g1.db", "%004.db", "a b.db", "A.db"])(
    "%j reads as nothing",
    (file) => {
      expect(replicaNameOf(file)).toBeUndefined();
    },
  );
});

describe("store tables and keys", () => {
  it.each([
    ["rows", '"s:rows"'],
    ["app:marks", '"s:app:marks"'],
    ["", '"s:"'],
    ["app:Marks", '"x:6170703a4d61726b73"'],
    ['a"b', '"x:612262"'],
    ["é", '"x:c3a9"'],
  ])("the store %j is the table %s", (store, table) => {
    expect(tableOf(store)).toBe(table);
  });

  it("refuses a store name holding a lone surrogate", () => {
    expect(() => tableOf("a\uD800")).toThrow('engine disk: a store name SQLite cannot hold exactly: "a\\ud800"');
  });

  it.each([
    [1, true],
    [-0.5, true],
    ["note\u0000n", true],
    ["\uD83D\uDE00", true],
    [NaN, false],
    [Infinity, false],
    ["a\uDC00", false],
    [null, false],
  ])("the key %j can be held: %s", (key, ok) => {
    const check = (): void => checkKey("rows", key);
    if (ok) expect(check).not.toThrow();
    else expect(check).toThrow(/^engine disk: a key SQLite cannot hold exactly: rows /);
  });

  it("reads a key through its bytes when it holds NUL", () => {
    expect(keyOf({ k: "note", kb: new TextEncoder().encode("note\u0000n") })).toBe("note\u0000n");
    expect(keyOf({ k: 7, kb: null })).toBe(7);
    expect(() => keyOf({ k: "x", kb: new Uint8Array([0x61, 0, 0xff]) })).toThrow(new Error("engine disk: a stored key that is not UTF-8"));
    expect(() => keyOf({ k: "x", kb: new Uint8Array([0x61, 0, 0xff]) })).not.toThrow(TypeError);
  });

  it.each([
    [{ errcode: 5 }, 5],
    [{ errcode: 261 }, 5],
    [{ errcode: 13 }, 13],
    [{ errcode: "5" }, undefined],
    [new Error("x"), undefined],
  ])("the primary code of %j is %j", (error, code) => {
    expect(sqliteCode(error)).toBe(code);
  });
});

describe("file holds", () => {
  const host = {} as SqliteHost;
  it.each([
    ["/a//b/./c.db", "/a/b/c.db"],
    ["/a/x/../b\\c.db", "/a/b\\c.db"],
    ["/../a.db", "/a.db"],
    ["rel/../../a.db", "../a.db"],
  ])("the hold key of %j is %j ('\\' an ordinary character)", (path, key) => {
    expect(holdKey(path)).toBe(key);
  });

  it("calls every let-go, throws the first error after all, and forgets released holds", () => {
    const calls: string[] = [];
    const releaseA = holdFile(host, "/f.db", () => {
      calls.push("a");
      throw new Error("first");
    });
    holdFile(host, "//f.db", () => {
      calls.push("b");
      throw new Error("second");
    });
    expect(isHeld(host, "/f.db")).toBe(true);
    expect(() => letGoOf(host, "/f.db")).toThrow("first");
    expect(calls).toEqual(["a", "b"]);
    releaseA();
    expect(isHeld(host, "/f.db")).toBe(true);
    expect(isHeld({} as SqliteHost, "/f.db")).toBe(false);
  });
});

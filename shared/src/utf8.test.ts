import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { ASCII_SCAN_FROM, utf8Bytes, utf8Over } from "./utf8";

describe("utf8Bytes", () => {
  it.each([
    ["", 0],
    ["a", 1],
    ["é", 2],
    ["漢", 3],
    ["😀", 4],
    ["\ud800", 3],
    ["x\udc00y", 5],
    ["pair then high at the end 😀\ud83d", 26 + 4 + 3],
    ["x".repeat(ASCII_SCAN_FROM), ASCII_SCAN_FROM],
    ["x".repeat(ASCII_SCAN_FROM) + "é", ASCII_SCAN_FROM + 2],
  ])("of %j is %i", (text, want) => {
    expect(utf8Bytes(text)).toBe(want);
  });

  it("matches the platform encoder, lone surrogates counted as U+FFFD", () => {
    const encoder = new TextEncoder();
    const unit = fc.constantFrom("a", "é", "漢", "😀", "\ud800", "\udfff", "\n");
    const text = fc.oneof(
      fc.string({ unit, maxLength: 50 }),
      fc.string({ unit: "binary", maxLength: 50 }),
      fc.string({ unit, minLength: ASCII_SCAN_FROM, maxLength: ASCII_SCAN_FROM + 10 }),
    );
    fc.assert(
      fc.property(text, (s) => {
        expect(utf8Bytes(s)).toBe(encoder.encode(s).length);
      }),
    );
  });
});

describe("utf8Over", () => {
  it.each([
    { name: "three units under a cap of nine, from the length alone", text: "漢漢漢", cap: 9, want: false },
    { name: "ten units over a cap of nine, from the length alone", text: "aaaaaaaaaa", cap: 9, want: true },
    { name: "counted when the length cannot tell, at the cap", text: "aa😀", cap: 6, want: false },
    { name: "counted when the length cannot tell, over the cap", text: "aa😀", cap: 5, want: true },
  ])("$name", ({ text, cap, want }) => {
    expect(utf8Over(text, cap)).toBe(want);
  });
});

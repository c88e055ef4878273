// The shell's answers are outside input: each reader takes exactly the shapes the shell writes
// and refuses anything else with a `ShellFault`, which ends the pass "refused".

import { describe, expect, test } from "vitest";
import { contentReference, parseConfirm, parseExecuteAnswer, parseHints, parseScanAnswer, parseStaging, parseTake, readContentReference, ShellFault } from "./shellPort";

const ID = "0123456789abcdef0123456789abcdef";
const ID2 = "fedcba9876543210fedcba9876543210";

describe("scan answers", () => {
  test("a quiet answer with its flags", () => {
    const text = JSON.stringify({
      status: "quiet",
      root: ID,
      snapshot: { dirs: { [ID2]: { parent: "@root", name: "Work", hidden: true } }, files: { [ID]: { parent: ID2, name: "a.md", text: "words", note: true, pending: true } } },
    });
    expect(parseScanAnswer(text)).toEqual({
      status: "quiet",
      root: ID,
      snapshot: { dirs: { [ID2]: { parent: "@root", name: "Work", hidden: true } }, files: { [ID]: { parent: ID2, name: "a.md", text: "words", note: true, pending: true } } },
    });
  });

  test.each([
    ["busy", { status: "busy" }, { status: "busy" }],
    ["unavailable", { status: "unavailable", reason: "replaced" }, { status: "unavailable", reason: "replaced" }],
  ])("%s", (_name, answer, expected) => expect(parseScanAnswer(JSON.stringify(answer))).toEqual(expected));

  const snap = (files: unknown, dirs: unknown = {}): string => JSON.stringify({ status: "quiet", root: ID, snapshot: { dirs, files } });
  test.each([
    ["not JSON", "{"],
    ["an unknown status", JSON.stringify({ status: "fine" })],
    ["a root that is no id", JSON.stringify({ status: "quiet", root: "x", snapshot: { dirs: {}, files: {} } })],
    ["an upper-case id", snap({ [ID.toUpperCase()]: { parent: "@root", name: "a", text: null, note: false } })],
    ["a parent that is no id", snap({ [ID]: { parent: "../x", name: "a", text: null, note: false } })],
    ["text of another type", snap({ [ID]: { parent: "@root", name: "a", text: 1, note: true } })],
    ["a flag written false", snap({ [ID]: { parent: "@root", name: "a", text: null, note: false, hidden: "yes" } })],
    ["no note member", snap({ [ID]: { parent: "@root", name: "a", text: null } })],
    ["one id both a directory and a file", snap({ [ID]: { parent: "@root", name: "a", text: null, note: false } }, { [ID]: { parent: "@root", name: "d" } })],
    ["an inherited name as the member", snap({ ["__proto__"]: { parent: "@root", name: "a", text: null, note: false } })],
    ["unavailable without a reason", JSON.stringify({ status: "unavailable" })],
    ["an array", "[]"],
  ])("refused: %s", (_name, text) => expect(() => parseScanAnswer(text)).toThrow(ShellFault));

  test("a note left out at its stamp takes the words the page holds at that stamp", () => {
    const held = (entry: string, stamp: string): string | undefined => (entry === ID && stamp === "4:1:2" ? "held words" : undefined);
    const answer = snap({ [ID]: { parent: "@root", name: "a.md", stamp: "4:1:2", note: true }, [ID2]: { parent: "@root", name: "b.md", text: "read", stamp: "4:5:-6", note: true } });
    expect(parseScanAnswer(answer, held)).toEqual({
      status: "quiet",
      root: ID,
      snapshot: { dirs: {}, files: { [ID]: { parent: "@root", name: "a.md", text: "held words", stamp: "4:1:2", note: true }, [ID2]: { parent: "@root", name: "b.md", text: "read", stamp: "4:5:-6", note: true } } },
    });
    // Left out at a stamp the page does not hold, or with no words held at all: not a shape it knows.
    expect(() => parseScanAnswer(snap({ [ID]: { parent: "@root", name: "a.md", stamp: "4:1:3", note: true } }), held)).toThrow(ShellFault);
    expect(() => parseScanAnswer(snap({ [ID]: { parent: "@root", name: "a.md", stamp: "4:1:2", note: true } }))).toThrow(ShellFault);
    expect(() => parseScanAnswer(snap({ [ID]: { parent: "@root", name: "a.md", note: true } }), held)).toThrow(ShellFault);
    expect(() => parseScanAnswer(snap({ [ID]: { parent: "@root", name: "a.md", text: "x", stamp: 4, note: true } }), held)).toThrow(ShellFault);
    expect(() => parseScanAnswer(snap({ [ID]: { parent: "@root", name: "a.md", text: "x", stamp: "4 1", note: true } }), held)).toThrow(ShellFault);
  });

  test("a file named __proto__ is an ordinary entry", () => {
    const out = parseScanAnswer(snap({ [ID]: { parent: "@root", name: "__proto__", text: "x", note: true } }));
    expect(out.status === "quiet" && out.snapshot.files[ID]?.name).toBe("__proto__");
  });
});

describe("step answers", () => {
  const displaced = { name: "S~n~h~1~a.md", note: "n", fileName: "a.md", text: null, matches: false, large: false };
  test.each([
    ["done with a new file and what it moved aside", { status: "done", file: ID, displaced }],
    ["done bare", { status: "done" }],
    ["refused", { status: "refused", reason: "not_empty" }],
    ["refused with what it moved aside", { status: "refused", reason: "failed", displaced }],
  ])("%s", (_name, answer) => expect(parseExecuteAnswer(JSON.stringify(answer))).toEqual(answer));

  test.each([
    ["an unknown refusal word", { status: "refused", reason: "nope" }],
    ["a refusal without its word", { status: "refused" }],
    ["a dir that is no id", { status: "done", dir: "../" }],
    ["a displaced record short of a member", { status: "done", displaced: { name: "x", note: "n", fileName: "a", text: null, matches: true } }],
    ["null", null],
  ])("refused: %s", (_name, answer) => expect(() => parseExecuteAnswer(JSON.stringify(answer))).toThrow(ShellFault));
});

describe("the other commands", () => {
  test("staging entries of each kind, and a list of another shape refused", () => {
    const list = [
      { kind: "temp", name: "tmp~S~1" },
      { kind: "foreign", name: "other" },
      { kind: "displaced", name: "S~n~h~1~a.md", note: "n", fileName: "a.md", text: "words", matches: true, large: false },
    ];
    expect(parseStaging(list)).toEqual(list);
    expect(() => parseStaging([{ kind: "lost", name: "x" }])).toThrow(ShellFault);
    expect(() => parseStaging({})).toThrow(ShellFault);
  });

  test("confirm, take and hints", () => {
    expect(parseConfirm("marked")).toBe("marked");
    expect(() => parseConfirm("Marked")).toThrow(ShellFault);
    expect(parseTake({ size: 12 })).toBe(12);
    expect(() => parseTake({ size: -1 })).toThrow(ShellFault);
    expect(() => parseTake({ size: 1.5 })).toThrow(ShellFault);
    expect(parseHints({ changes: 3, refused: 0 })).toEqual({ changes: 3, refused: 0 });
    expect(() => parseHints({ changes: "3", refused: 0 })).toThrow(ShellFault);
  });

  test("content references: written and read back exactly, anything else plain text", () => {
    const sha = "a".repeat(64);
    expect(readContentReference(contentReference(sha, 10))).toEqual({ sha256: sha, size: 10 });
    expect(readContentReference("file:" + sha + ":10")).toBeNull();
    expect(readContentReference("\u0000file:" + sha + ":010")).toBeNull();
    expect(readContentReference("\u0000file:" + sha.toUpperCase() + ":10")).toBeNull();
  });
});

import { afterEach, describe, expect, it } from "vitest";
import { setNoteMaxBytesForTests } from "../noteSize";
import { readNoteFile, splitWholeBlock, writeHeldNoteFile, writeNoteFile, type NoteFileRead } from "./noteFile";
import { READ_CASES, WRITE_CASES } from "./noteFile.cases.test-support";

afterEach(() => setNoteMaxBytesForTests(undefined));

describe("readNoteFile", () => {
  it.each(READ_CASES.map((c) => [c.name, c] as const))("%s", (_name, c) => {
    const got = readNoteFile(c.text);
    if (c.refused !== undefined) {
      expect(got).toMatchObject({ kind: "refused", reason: c.refused[0], ...(c.refused[1] === undefined ? {} : { line: c.refused[1] }) });
      return;
    }
    expect(got.kind).toBe("document");
    const doc = got as Extract<NoteFileRead, { kind: "document" }>;
    expect(doc.properties).toEqual(c.properties ?? {});
    expect(doc.body).toBe(c.body ?? "");
    expect(doc.malformed.map((m) => [m.reason, m.raw, m.line])).toEqual(c.malformed ?? []);
    if (c.hadFrontmatter !== undefined) expect(doc.hadFrontmatter).toBe(c.hadFrontmatter);
  });

  it("keeps malformed entries through a write and a second read", () => {
    const text = "---\ntags:\n  - a\n  - [b, c]\ntitle: Plan\ntitle: Again\nmeta:\n  owner: me\n---\nbody\n";
    const first = readNoteFile(text);
    expect(first.kind).toBe("document");
    if (first.kind !== "document") return;
    expect(first.malformed.map((m) => m.reason)).toEqual(["unsupported_value", "duplicate_key", "unsupported_value"]);
    const again = readNoteFile(writeNoteFile(first.body, first.properties, null, first.malformed));
    expect(again).toEqual({ ...first, malformed: again.kind === "document" ? again.malformed : [] });
    if (again.kind === "document") expect(again.malformed.map((m) => m.raw)).toEqual(first.malformed.map((m) => m.raw));
  });

  it("applies the note cap to the body and the property caps, unless links are still paths", () => {
    setNoteMaxBytesForTests(10);
    expect(readNoteFile("x".repeat(11))).toEqual({ kind: "refused", reason: "too_large" });
    expect(readNoteFile("x".repeat(11), { linksAsPaths: true }).kind).toBe("document");
    setNoteMaxBytesForTests(undefined);
    const big = "---\nv: " + "a".repeat(9000) + "\n---\n";
    expect(readNoteFile(big)).toEqual({ kind: "refused", reason: "property_too_large" });
    expect(readNoteFile(big, { linksAsPaths: true }).kind).toBe("document");
  });

  it("refuses a block over 1 MiB before reading any YAML", () => {
    const block = "---\n" + "k: v\n".repeat(220_000) + "---\nbody";
    expect(readNoteFile(block)).toEqual({ kind: "refused", reason: "property_too_large" });
  });

  it("refuses the 101st alias at its line", () => {
    const lines = ["a: &x v", ...Array.from({ length: 101 }, (_, i) => `k${i}: *x`)];
    expect(readNoteFile("---\n" + lines.join("\n") + "\n---\n")).toEqual({ kind: "refused", reason: "unparseable_frontmatter", line: 103 });
    const fine = ["a: &x v", ...Array.from({ length: 100 }, (_, i) => `k${i}: *x`)];
    expect(readNoteFile("---\n" + fine.join("\n") + "\n---\n").kind).toBe("document");
  });

  it.each([
    ["deep nesting", "---\nk: " + "[".repeat(5000) + "]".repeat(5000) + "\n---\n"],
    ["an alias of a map into another entry, both bad", "---\na: &m\n  x: 1\nb: *m\n---\n"],
    ["an anchor on a list reused by a reserved key", "---\nl: &s [a]\np-x-ab: *s\n---\n"],
    ["tabs as indentation", "---\na:\n\t- b\n---\n"],
    ["a map of maps as the key", "---\n? {a: 1}\n: v\n---\n"],
  ])("never throws on %s", (_name, text) => {
    const got = readNoteFile(text);
    expect(["document", "refused"]).toContain(got.kind);
    if (got.kind === "refused") expect(got.reason).toBe("unparseable_frontmatter");
  });
});

describe("writeNoteFile", () => {
  it.each(WRITE_CASES.map((c) => [c.name, c] as const))("%s", (_name, c) => {
    expect(writeNoteFile(c.body, c.properties, c.definition ?? null, c.malformed ?? [])).toBe(c.text);
    const back = readNoteFile(c.text);
    expect(back.kind).toBe("document");
    if (back.kind !== "document") return;
    expect(back.body).toBe(c.body);
    if (c.malformed === undefined) expect(back.properties).toEqual(c.back ?? c.properties);
  });

  it("writes a held block and its body on the next line", () => {
    expect(writeHeldNoteFile("---\na: 1\n---\n", "body")).toBe("---\na: 1\n---\nbody");
    expect(writeHeldNoteFile("---\na: 1\n---", "body")).toBe("---\na: 1\n---\nbody");
  });
});

describe("splitWholeBlock", () => {
  it("takes a file apart into its block, the block fenced, and the rest", () => {
    expect(splitWholeBlock("\uFEFF---\r\na: [\r\n---\r\nbody")).toEqual({
      block: "---\na: [\n---\n",
      fenced: "```yaml\n---\na: [\n---\n```\n",
      rest: "body",
    });
    expect(splitWholeBlock("---\nno end")).toBeNull();
  });
});

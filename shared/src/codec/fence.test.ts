import { describe, expect, it } from "vitest";
import { fencedFrontmatter, frontmatterEnd } from "./fence";

describe("frontmatterEnd", () => {
  const cases: { name: string; text: string; end: number }[] = [
    { name: "no block", text: "hello\n---\n", end: -1 },
    { name: "empty text", text: "", end: -1 },
    { name: "dashes without a line break", text: "---", end: -1 },
    { name: "four dashes do not open", text: "----\na: 1\n---\n", end: -1 },
    { name: "closed block then body", text: "---\na: 1\n---\nbody", end: 13 },
    { name: "closing line ends the text", text: "---\na: 1\n---", end: 12 },
    { name: "empty block", text: "---\n---\nx", end: 8 },
    { name: "CR LF opening and closing", text: "---\r\na: 1\r\n---\r\nbody", end: 16 },
    { name: "closing line with a CR ends the text", text: "---\na\n---\r", end: 10 },
    { name: "never closed", text: "---\na: 1\nb: 2\n", end: -1 },
    { name: "a longer dash line does not close", text: "---\n----\n---\n", end: 13 },
    { name: "dashes with trailing space do not close", text: "---\n--- \n", end: -1 },
    { name: "NUL inside the block", text: "---\na\u0000b\n---\n", end: 12 },
  ];
  for (const c of cases) it(c.name, () => expect(frontmatterEnd(c.text)).toBe(c.end));
});

describe("fencedFrontmatter", () => {
  it("fences a plain block with three backticks and the yaml word", () => {
    expect(fencedFrontmatter("---\na: 1\n---\n")).toBe("```yaml\n---\na: 1\n---\n```\n");
  });
  it("a block without its last line feed gives the same fence", () => {
    expect(fencedFrontmatter("---\na: 1\n---")).toBe(fencedFrontmatter("---\na: 1\n---\n"));
  });
  it("the fence is one longer than the longest backtick run inside", () => {
    const block = "---\na: ```` x ``\n---\n";
    expect(fencedFrontmatter(block)).toBe("`````yaml\n---\na: ```` x ``\n---\n`````\n");
  });
  it("no line of the block can close the fence", () => {
    const block = "---\nq: |\n  ```\n  ````\n---\n";
    const fenced = fencedFrontmatter(block);
    const fence = fenced.slice(0, fenced.indexOf("yaml"));
    const lines = fenced.split("\n").slice(1, -2);
    expect(lines.every((line) => !line.trim().startsWith(fence))).toBe(true);
  });
});

import { describe, expect, it } from "vitest";
import { HELD_FRONTMATTER_MAX_BYTES, heldFrontmatterProblem } from "./held";

describe("heldFrontmatterProblem", () => {
  const cases: { name: string; text: string; problem: "shape" | "size" | null }[] = [
    { name: "one block ending in a line feed", text: "---\na: 1\n---\n", problem: null },
    { name: "one block whose closing line ends the text", text: "---\na: 1\n---", problem: null },
    { name: "a carriage return", text: "---\r\na: 1\r\n---\r\n", problem: "shape" },
    { name: "a NUL", text: "---\na: \u0000\n---\n", problem: "shape" },
    { name: "prose after the block", text: "---\na: 1\n---\nbody", problem: "shape" },
    { name: "no block", text: "a: 1\n", problem: "shape" },
    { name: "never closed", text: "---\na: 1\n", problem: "shape" },
    { name: "empty", text: "", problem: "shape" },
  ];
  for (const c of cases) it(c.name, () => expect(heldFrontmatterProblem(c.text)).toBe(c.problem));

  it("weighs the JSON string: 16,384 bytes is held, one more is too large", () => {
    const frame = "---\na: \n---\n";
    // The frame's three line feeds are escaped in JSON (two bytes each), plus the two quotes.
    const fill = HELD_FRONTMATTER_MAX_BYTES - (frame.length + 3 + 2);
    expect(heldFrontmatterProblem("---\na: " + "x".repeat(fill) + "\n---\n")).toBeNull();
    expect(heldFrontmatterProblem("---\na: " + "x".repeat(fill + 1) + "\n---\n")).toBe("size");
  });
});

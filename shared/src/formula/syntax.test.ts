import { describe, expect, it } from "vitest";
import type { FormulaNode } from "./ast";
import { parseFormula } from "./parser";
import { tokenizeFormula } from "./tokenizer";

/** A compact picture of a tree: operators and calls in prefix form. */
function shape(n: FormulaNode): string {
  switch (n.kind) {
    case "number":
    case "boolean":
      return String(n.value);
    case "text":
      return JSON.stringify(n.value);
    case "empty":
      return "empty";
    case "list":
      return `[${n.items.map(shape).join(" ")}]`;
    case "let":
      return `(let ${n.bindings.map((b) => `${b.name}=${shape(b.value)}`).join(" ")} ${shape(n.body)})`;
    case "prop":
      return n.explicit ? `p:${n.ref}` : n.ref;
    case "param":
      return `$${n.name}`;
    case "lambda":
      return `(${n.param}=>${shape(n.body)})`;
    case "member":
      return `(. ${shape(n.object)} ${n.explicit ? "p:" : ""}${n.name})`;
    case "call":
      return `(${n.method ? "." : ""}${n.name} ${n.args.map(shape).join(" ")})`;
    case "unary":
      return `(${n.op} ${shape(n.operand)})`;
    case "binary":
      return `(${n.op} ${shape(n.left)} ${shape(n.right)})`;
    case "ternary":
      return `(? ${shape(n.test)} ${shape(n.then)} ${shape(n.else)})`;
  }
}

function parsed(src: string): string {
  const r = parseFormula(src);
  return r.ok ? shape(r.tree) : `error ${r.error.code} ${r.error.from}-${r.error.to}: ${r.error.message}`;
}

describe("grouping", () => {
  it.each([
    ["1 + 2 * 3", "(+ 1 (* 2 3))"],
    ["a or b and c", "(|| a (&& b c))"],
    ["1 - 2 - 3", "(- (- 1 2) 3)"],
    ["a ? b : c ? d : e", "(? a b (? c d e))"],
    [".5", "0.5"],
    ["1.e3", "(. 1 e3)"],
    ["2e", "error unexpected 1-2: Unexpected \"e\"."],
    ["1e3 + 1E-2", "(+ 1000 0.01)"],
    ["[1, 2,]", "[1 2]"],
    ["[]", "[]"],
    ["(x) => x", "(x=>$x)"],
    ["x => x", "(x=>$x)"],
    ["(1) + 2", "(+ 1 2)"],
    ['p("Due date")', "p:Due date"],
    ["not x", "(! x)"],
    ["!x", "(! x)"],
    ["not(x)", "(not x)"],
    ["-a.b.c", "(- (. (. a b) c))"],
    ['row.p("Due")', "(. row p:Due)"],
    ["Tasks.first()", "(.first Tasks)"],
    ["list.map(x => x.y)", "(.map list (x=>(. $x y)))"],
    ["let a = 1, b = a in a + b", "(let a=1 b=a (+ a b))"],
    ["'it\\'s' + \"\\u0041\\n\"", '(+ "it\'s" "A\\n")'],
    ["a == b != c", "(!= (== a b) c)"],
    ["x => y => x + y", "(x=>(y=>(+ $x $y)))"],
    ["map(l, x => x) + x", "(+ (map l (x=>$x)) x)"],
  ])("%s", (src, want) => {
    expect(parsed(src)).toBe(want);
  });
});

describe("syntax errors, each with its code and span", () => {
  it.each([
    ["", "error unexpected 0-0: The formula is empty."],
    ["   ", "error unexpected 0-0: The formula is empty."],
    ["1 # 2", 'error unexpected 2-3: Unexpected character "#".'],
    ["a 😀", 'error unexpected 2-4: Unexpected character "😀".'],
    ["1e999", "error unexpected 0-5: Write a finite number with a complete exponent."],
    ["1e+", "error unexpected 0-3: Write a finite number with a complete exponent."],
    ['"\\u12g4"', "error unexpected 1-7: A Unicode escape needs four hexadecimal digits."],
    ['"abc', "error unclosed 0-4: This text is missing its closing quote."],
    ['"ab\nc"', "error unclosed 0-3: This text is missing its closing quote."],
    ["let 1 = 2 in 3", "error unexpected 4-5: Expected a local name after let or comma."],
    ["let in = 2 in 3", "error unexpected 4-6: Expected a local name after let or comma."],
    ["let a = 1 a", 'error unexpected 10-11: Expected "in" before the result expression.'],
    ["let a", 'error unexpected 5-6: Expected "=" before the end.'],
    ["let a 1", 'error unexpected 6-7: Expected "=".'],
    ["a.", "error unexpected 1-2: Expected a name after the dot."],
    ["a. 1", "error unexpected 1-2: Expected a name after the dot."],
    ["a.1", 'error unexpected 1-3: Unexpected "0.1".'],
    ["a.p(1)", 'error unexpected 1-6: .p(…) takes one quoted property name or id, like row.p("Due").'],
    ['a.p("x", "y")', 'error unexpected 1-13: .p(…) takes one quoted property name or id, like row.p("Due").'],
    ["p(1)", 'error unexpected 0-4: p(…) takes one quoted property name or id, like p("Due").'],
    ["p()", 'error unexpected 0-3: p(…) takes one quoted property name or id, like p("Due").'],
    ["not", 'error unexpected 0-3: "not" needs something before it.'],
    ["1 + and", 'error unexpected 4-7: "and" needs something before it.'],
    ["in", 'error unexpected 0-2: "in" needs something before it.'],
    ["1 +", "error unexpected 3-4: The formula ends too early."],
    ["1 2", 'error unexpected 2-3: Unexpected "2".'],
    ['1 "x"', 'error unexpected 2-5: Unexpected ""x"".'],
    ["f(1,)", 'error unexpected 4-5: Unexpected ")".'],
    ["(1 + 2", 'error unclosed 0-1: "(" is never closed.'],
    ["f(1, 2", 'error unclosed 1-2: "(" is never closed.'],
    ["[1, 2", 'error unclosed 0-1: "[" is never closed.'],
    ["(1 2)", 'error unexpected 3-4: Expected ")".'],
    ["[1 2]", 'error unexpected 3-4: Expected "]".'],
    ["a ? b", 'error unexpected 5-6: Expected ":" before the end.'],
    ["a ? b c", 'error unexpected 6-7: Expected ":".'],
    ["true => 1", 'error unexpected 0-4: Unexpected "true".'],
    ["x".repeat(16_385), "error limit 0-16385: This formula is too long."],
  ])("%j", (src, want) => {
    expect(parsed(src)).toBe(want);
  });

  it("takes a text of 16,384 code units", () => {
    expect(parseFormula("x".repeat(16_384)).ok).toBe(true);
  });
});

describe("structural limits and adversarial input", () => {
  it.each([
    { name: "10,000 opening parentheses", src: "(".repeat(10_000), want: "error limit 64-65: This formula is nested too deeply." },
    { name: "16,383 minus signs before a 1", src: "-".repeat(16_383) + "1", want: "error limit 63-64: This formula is nested too deeply." },
    { name: "a 2,100-term sum", src: Array.from({ length: 2100 }, (_, i) => String(i)).join("+"), want: "too many" },
    { name: "a member chain 5,000 long", src: "a" + ".b".repeat(5000), want: "too many" },
    { name: "nesting of exactly 64", src: "(".repeat(63) + "1" + ")".repeat(63), want: "1" },
    { name: "nesting of 65", src: "(".repeat(64) + "1" + ")".repeat(64), want: "nested too deeply" },
  ])("$name", ({ src, want }) => {
    const got = parsed(src);
    if (want === "too many") expect(got).toMatch(/^error limit \d+-\d+: This formula has too many nested operations\.$/);
    else if (want === "nested too deeply") expect(got).toMatch(/This formula is nested too deeply\.$/);
    else expect(got).toBe(want);
  });

  it("ends every token list with one empty end token", () => {
    const r = tokenizeFormula("a + 1");
    const tokens = r.ok ? r.tokens : [];
    expect(tokens.map((t) => t.kind)).toEqual(["ident", "punct", "number", "end"]);
    expect(tokens[3]).toMatchObject({ from: 5, to: 5 });
    expect(tokenizeFormula('"open')).toEqual({ ok: false, error: { code: "unclosed", from: 0, to: 5, message: "This text is missing its closing quote." } });
  });
});

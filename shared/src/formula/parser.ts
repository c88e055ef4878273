// The formula parser: recursive descent with a nesting count, then the structural check (nodes
// and depth, walked with its own stack) before anything else walks the tree.
//
// Recursion is bounded by the nesting count: every expression and every unary operand counts one
// level, and the binary levels loop rather than recurse, so 64 levels are at most a few hundred
// frames. Postfix chains and long sums build deep trees without recursing; the structural check
// refuses those before any recursive walk sees them.
//
// Pure; callable from any thread.

import { childrenOf, type BinaryOp, type Binding, type FormulaNode, type Span } from "./ast";
import { isReserved } from "./chars";
import { FormulaError, syntaxError, type FormulaErrorRecord } from "./errors";
import { NESTING_MAX, NODES_MAX, SOURCE_MAX } from "./limits";
import { tokenText, tokenize, type Token } from "./tokenizer";

export type ParseResult = { ok: true; tree: FormulaNode } | { ok: false; error: FormulaErrorRecord };

const LEVELS: readonly (readonly string[])[] = [
  ["||", "or"],
  ["&&", "and"],
  ["==", "!="],
  ["<", "<=", ">", ">="],
  ["+", "-"],
  ["*", "/", "%"],
];

const WORD_OPS: ReadonlyMap<string, BinaryOp> = new Map([
  ["or", "||"],
  ["and", "&&"],
]);

class Parser {
  private i = 0;
  private nesting = 0;
  private readonly params: string[] = [];

  constructor(private readonly tokens: Token[]) {}

  private peek(ahead = 0): Token {
    return this.tokens[Math.min(this.i + ahead, this.tokens.length - 1)] as Token;
  }

  private next(): Token {
    const t = this.peek();
    if (this.i < this.tokens.length - 1) this.i++;
    return t;
  }

  private isPunct(t: Token, value: string): boolean {
    return t.kind === "punct" && t.value === value;
  }

  private isWord(t: Token, value: string): boolean {
    return t.kind === "ident" && t.value === value;
  }

  private unexpected(t: Token): FormulaError {
    if (t.kind === "end") return syntaxError("unexpected", t.from, t.to, "The formula ends too early.");
    return syntaxError("unexpected", t.from, t.to, `Unexpected "${tokenText(t)}".`);
  }

  /** The closing token after an opener, or the tabled error. */
  private close(p: string, opener: Token | null): Token {
    const t = this.peek();
    if (this.isPunct(t, p)) return this.next();
    if (t.kind === "end") {
      if (opener) throw syntaxError("unclosed", opener.from, opener.to, `"${String(opener.value)}" is never closed.`);
      throw syntaxError("unexpected", t.from, t.to, `Expected "${p}" before the end.`);
    }
    throw syntaxError("unexpected", t.from, t.to, `Expected "${p}".`);
  }

  private enter(at: Token): void {
    if (++this.nesting > NESTING_MAX) throw syntaxError("limit", at.from, at.to, "This formula is nested too deeply.");
  }

  formula(): FormulaNode {
    const tree = this.expression();
    const t = this.peek();
    if (t.kind !== "end") throw this.unexpected(t);
    return tree;
  }

  expression(): FormulaNode {
    const start = this.peek();
    this.enter(start);
    const node = this.isWord(start, "let") ? this.binding() : this.conditional();
    this.nesting--;
    return node;
  }

  private binding(): FormulaNode {
    const letToken = this.next();
    const bindings: Binding[] = [];
    for (;;) {
      const name = this.next();
      if (name.kind !== "ident" || isReserved(name.value)) {
        throw syntaxError("unexpected", name.from, name.to, "Expected a local name after let or comma.");
      }
      this.close("=", null);
      const value = this.expression();
      bindings.push({ name: name.value, nameSpan: { from: name.from, to: name.to }, value });
      if (this.isPunct(this.peek(), ",")) {
        this.next();
        continue;
      }
      break;
    }
    const inToken = this.peek();
    if (!this.isWord(inToken, "in")) {
      throw syntaxError("unexpected", inToken.from, inToken.to, 'Expected "in" before the result expression.');
    }
    this.next();
    const body = this.expression();
    return { kind: "let", bindings, body, from: letToken.from, to: body.to };
  }

  private conditional(): FormulaNode {
    const test = this.level(0);
    if (!this.isPunct(this.peek(), "?")) return test;
    this.next();
    const then = this.expression();
    this.close(":", null);
    const otherwise = this.expression();
    return { kind: "ternary", test, then, else: otherwise, from: test.from, to: otherwise.to };
  }

  private level(n: number): FormulaNode {
    if (n >= LEVELS.length) return this.unary();
    const ops = LEVELS[n] as readonly string[];
    let left = this.level(n + 1);
    for (;;) {
      const t = this.peek();
      const isOp = (t.kind === "punct" || (t.kind === "ident" && WORD_OPS.has(t.value))) && ops.includes(t.value as string);
      if (!isOp) return left;
      this.next();
      const op = (WORD_OPS.get(t.value as string) ?? t.value) as BinaryOp;
      const right = this.level(n + 1);
      left = { kind: "binary", op, left, right, opSpan: { from: t.from, to: t.to }, from: left.from, to: right.to };
    }
  }

  private unary(): FormulaNode {
    const t = this.peek();
    const next = this.peek(1);
    const isNot = this.isWord(t, "not") && next.kind !== "end" && !this.isPunct(next, "(");
    if (this.isPunct(t, "-") || this.isPunct(t, "!") || isNot) {
      this.next();
      this.enter(t);
      const operand = this.unary();
      this.nesting--;
      return { kind: "unary", op: t.value === "-" ? "-" : "!", operand, from: t.from, to: operand.to };
    }
    return this.postfix();
  }

  private args(open: Token): FormulaNode[] {
    const args: FormulaNode[] = [];
    if (this.isPunct(this.peek(), ")")) {
      this.next();
      return args;
    }
    for (;;) {
      args.push(this.expression());
      if (this.isPunct(this.peek(), ",")) {
        this.next();
        continue;
      }
      this.close(")", open);
      return args;
    }
  }

  /** The one quoted name of p(…) or .p(…), or the tabled error. */
  private quotedName(open: Token, message: string, from: number): string {
    const args = this.args(open);
    const only = args[0];
    if (args.length !== 1 || !only || only.kind !== "text") {
      throw syntaxError("unexpected", from, this.tokens[this.i - 1]?.to ?? from + 1, message);
    }
    return only.value;
  }

  private postfix(): FormulaNode {
    let node = this.primary();
    while (this.isPunct(this.peek(), ".")) {
      const dot = this.next();
      const name = this.peek();
      if (name.kind !== "ident") throw syntaxError("unexpected", dot.from, dot.to, "Expected a name after the dot.");
      this.next();
      const nameSpan: Span = { from: name.from, to: name.to };
      if (this.isPunct(this.peek(), "(")) {
        const open = this.next();
        if (name.value === "p") {
          const ref = this.quotedName(open, '.p(…) takes one quoted property name or id, like row.p("Due").', dot.from);
          node = { kind: "member", object: node, name: ref, nameSpan, explicit: true, from: node.from, to: this.tokens[this.i - 1]!.to };
        } else {
          const args = this.args(open);
          node = { kind: "call", name: name.value, nameSpan, args: [node, ...args], method: true, from: node.from, to: this.tokens[this.i - 1]!.to };
        }
      } else {
        node = { kind: "member", object: node, name: name.value, nameSpan, explicit: false, from: node.from, to: name.to };
      }
    }
    return node;
  }

  private lambda(param: Token, from: number): FormulaNode {
    if (isReserved(param.value as string)) throw this.unexpected(param);
    this.params.push(param.value as string);
    const body = this.expression();
    this.params.pop();
    return { kind: "lambda", param: param.value as string, paramSpan: { from: param.from, to: param.to }, body, from, to: body.to };
  }

  private primary(): FormulaNode {
    const t = this.peek();
    if (this.isPunct(t, "[")) {
      this.next();
      const items: FormulaNode[] = [];
      while (!this.isPunct(this.peek(), "]")) {
        items.push(this.expression());
        if (!this.isPunct(this.peek(), ",")) break;
        this.next();
      }
      const end = this.close("]", t);
      return { kind: "list", items, from: t.from, to: end.to };
    }
    if (t.kind === "number") {
      this.next();
      return { kind: "number", value: t.value, from: t.from, to: t.to };
    }
    if (t.kind === "string") {
      this.next();
      return { kind: "text", value: t.value, from: t.from, to: t.to };
    }
    if (this.isPunct(t, "(")) {
      const p = this.peek(1);
      if (p.kind === "ident" && this.isPunct(this.peek(2), ")") && this.isPunct(this.peek(3), "=>")) {
        this.i += 4;
        return this.lambda(p, t.from);
      }
      this.next();
      const inner = this.expression();
      this.close(")", t);
      return inner;
    }
    if (t.kind === "ident") {
      const after = this.peek(1);
      if (this.isPunct(after, "=>")) {
        this.i += 2;
        return this.lambda(t, t.from);
      }
      if (t.value === "true" || t.value === "false") {
        this.next();
        return { kind: "boolean", value: t.value === "true", from: t.from, to: t.to };
      }
      if (t.value === "empty") {
        this.next();
        return { kind: "empty", from: t.from, to: t.to };
      }
      const opensCall = this.isPunct(after, "(");
      if (!opensCall && ["and", "or", "not", "in", "let"].includes(t.value)) {
        throw syntaxError("unexpected", t.from, t.to, `"${t.value}" needs something before it.`);
      }
      this.next();
      if (opensCall) {
        const open = this.next();
        if (t.value === "p") {
          const ref = this.quotedName(open, 'p(…) takes one quoted property name or id, like p("Due").', t.from);
          return { kind: "prop", ref, explicit: true, from: t.from, to: this.tokens[this.i - 1]!.to };
        }
        const args = this.args(open);
        return { kind: "call", name: t.value, nameSpan: { from: t.from, to: t.to }, args, method: false, from: t.from, to: this.tokens[this.i - 1]!.to };
      }
      if (this.params.includes(t.value)) return { kind: "param", name: t.value, from: t.from, to: t.to };
      return { kind: "prop", ref: t.value, explicit: false, from: t.from, to: t.to };
    }
    throw this.unexpected(t);
  }
}

/** Counts nodes and depth with an explicit stack: more than 2,048 nodes or deeper than 64 fails. */
export function checkStructure(tree: FormulaNode): FormulaErrorRecord | null {
  const stack: [FormulaNode, number][] = [[tree, 1]];
  let count = 0;
  while (stack.length > 0) {
    const [node, depth] = stack.pop() as [FormulaNode, number];
    if (++count > NODES_MAX || depth > NESTING_MAX) {
      return syntaxError("limit", node.from, node.to, "This formula has too many nested operations.").record;
    }
    const children = childrenOf(node);
    for (let k = children.length - 1; k >= 0; k--) stack.push([children[k] as FormulaNode, depth + 1]);
  }
  return null;
}

/** The syntax tree of a formula text, or its first syntax error. */
export function parseFormula(src: string): ParseResult {
  if (src.length > SOURCE_MAX) {
    return { ok: false, error: { code: "limit", from: 0, to: Math.max(1, src.length), message: "This formula is too long." } };
  }
  try {
    const tokens = tokenize(src);
    if (tokens.length === 1) return { ok: false, error: { code: "unexpected", from: 0, to: 0, message: "The formula is empty." } };
    const tree = new Parser(tokens).formula();
    const problem = checkStructure(tree);
    return problem ? { ok: false, error: problem } : { ok: true, tree };
  } catch (e) {
    if (e instanceof FormulaError) return { ok: false, error: e.record };
    throw e;
  }
}

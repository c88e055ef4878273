// The syntax tree of a formula. Every node has its span; `childrenOf` is the one walk that the
// structural check, the checker and the evaluator share.

export interface Span {
  from: number;
  to: number;
}

export interface Binding {
  name: string;
  nameSpan: Span;
  value: FormulaNode;
}

export type BinaryOp = "||" | "&&" | "==" | "!=" | "<" | "<=" | ">" | ">=" | "+" | "-" | "*" | "/" | "%";

export type FormulaNode =
  | ({ kind: "number"; value: number } & Span)
  | ({ kind: "text"; value: string } & Span)
  | ({ kind: "boolean"; value: boolean } & Span)
  | ({ kind: "empty" } & Span)
  | ({ kind: "list"; items: FormulaNode[] } & Span)
  | ({ kind: "let"; bindings: Binding[]; body: FormulaNode } & Span)
  | ({ kind: "prop"; ref: string; explicit: boolean } & Span)
  | ({ kind: "param"; name: string } & Span)
  | ({ kind: "lambda"; param: string; paramSpan: Span; body: FormulaNode } & Span)
  | ({ kind: "member"; object: FormulaNode; name: string; nameSpan: Span; explicit: boolean } & Span)
  | ({ kind: "call"; name: string; nameSpan: Span; args: FormulaNode[]; method: boolean } & Span)
  | ({ kind: "unary"; op: "-" | "!"; operand: FormulaNode } & Span)
  | ({ kind: "binary"; op: BinaryOp; left: FormulaNode; right: FormulaNode; opSpan: Span } & Span)
  | ({ kind: "ternary"; test: FormulaNode; then: FormulaNode; else: FormulaNode } & Span);

export type NodeOf<K extends FormulaNode["kind"]> = Extract<FormulaNode, { kind: K }>;

const NONE: readonly FormulaNode[] = [];

/** A node's children in their fixed order. */
export function childrenOf(node: FormulaNode): readonly FormulaNode[] {
  switch (node.kind) {
    case "list":
      return node.items;
    case "let":
      return [...node.bindings.map((b) => b.value), node.body];
    case "member":
      return [node.object];
    case "call":
      return node.args;
    case "lambda":
      return [node.body];
    case "unary":
      return [node.operand];
    case "binary":
      return [node.left, node.right];
    case "ternary":
      return [node.test, node.then, node.else];
    default:
      return NONE;
  }
}

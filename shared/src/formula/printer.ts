// Printing a checked formula in its two canonical forms: the id form that is stored (every
// property as p("key")) and the name form that people read (names bare where they may be).
//
// Recursion follows the checked tree (depth at most 64). Pure; callable from any thread.

import type { FormulaNode } from "./ast";
import { isIdentifier, isReserved } from "./chars";
import type { CheckedFormula, PropRef } from "./checker";
import type { CompileResult } from "./compile";
import { lookupFunction } from "./functions";

export type PrintMode = "name" | "id";

const BINARY_PRECEDENCE: Record<string, number> = {
  "||": 2,
  "&&": 3,
  "==": 4,
  "!=": 4,
  "<": 5,
  "<=": 5,
  ">": 5,
  ">=": 5,
  "+": 6,
  "-": 6,
  "*": 7,
  "/": 7,
  "%": 7,
};

function precedence(node: FormulaNode): number {
  switch (node.kind) {
    case "ternary":
      return 1;
    case "binary":
      return BINARY_PRECEDENCE[node.op] as number;
    case "unary":
      return 8;
    case "lambda":
    case "let":
      return 0;
    default:
      return 10;
  }
}

class Printer {
  constructor(
    private readonly f: CheckedFormula,
    private readonly mode: PrintMode,
  ) {}

  /** The name of a property as written in this form: bare, or the quoted name or key. */
  private propertyText(ref: PropRef): { bare: string } | { quoted: string } {
    const { property, schema } = ref;
    if (this.mode === "id") return { quoted: property.key };
    const name = property.name.trim();
    const lower = name.toLowerCase();
    // A name that is also another property's key would read back as that property: use the key.
    if (schema.properties.some((p) => p !== property && p.key.toLowerCase() === lower)) return { quoted: property.key };
    const shared = schema.properties.some((p) => p !== property && p.name.trim().toLowerCase() === lower);
    const bare =
      !shared && isIdentifier(name) && !isReserved(name) && !this.f.boundNames.has(name) && lookupFunction(name) === undefined;
    return bare ? { bare: name } : { quoted: name };
  }

  private wrap(node: FormulaNode, need: number): string {
    const text = this.print(node);
    return precedence(node) < need ? `(${text})` : text;
  }

  private receiver(node: FormulaNode): string {
    const text = this.print(node);
    return node.kind === "number" || precedence(node) < 9 ? `(${text})` : text;
  }

  print(node: FormulaNode): string {
    switch (node.kind) {
      case "number":
        return String(node.value);
      case "text":
        return JSON.stringify(node.value);
      case "boolean":
        return node.value ? "true" : "false";
      case "empty":
        return "empty";
      case "list":
        return `[${node.items.map((i) => this.print(i)).join(", ")}]`;
      case "let":
        return `let ${node.bindings.map((b) => `${b.name} = ${this.print(b.value)}`).join(", ")} in ${this.print(node.body)}`;
      case "lambda":
        return `${node.param} => ${this.print(node.body)}`;
      case "param":
        return node.name;
      case "prop": {
        const local = this.f.locals.get(node);
        if (local !== undefined) return local;
        const ref = this.f.refs.get(node);
        if (!ref) return node.explicit ? `p(${JSON.stringify(node.ref)})` : node.ref;
        const t = this.propertyText(ref);
        return "bare" in t ? t.bare : `p(${JSON.stringify(t.quoted)})`;
      }
      case "member": {
        const receiver = this.receiver(node.object);
        if (this.f.memberCalls.has(node)) return `${receiver}.${this.f.calls.get(node)?.name ?? node.name}()`;
        const ref = this.f.refs.get(node);
        if (!ref) return node.explicit ? `${receiver}.p(${JSON.stringify(node.name)})` : `${receiver}.${node.name}`;
        const t = this.propertyText(ref);
        return "bare" in t ? `${receiver}.${t.bare}` : `${receiver}.p(${JSON.stringify(t.quoted)})`;
      }
      case "call": {
        const name = this.f.calls.get(node)?.name ?? node.name;
        if (node.method && node.args.length > 0) {
          const [first, ...rest] = node.args as [FormulaNode, ...FormulaNode[]];
          return `${this.receiver(first)}.${name}(${rest.map((a) => this.print(a)).join(", ")})`;
        }
        return `${name}(${node.args.map((a) => this.print(a)).join(", ")})`;
      }
      case "unary":
        return `${node.op}${this.wrap(node.operand, 8)}`;
      case "binary": {
        const p = BINARY_PRECEDENCE[node.op] as number;
        return `${this.wrap(node.left, p)} ${node.op} ${this.wrap(node.right, p + 1)}`;
      }
      case "ternary":
        return `${this.wrap(node.test, 2)} ? ${this.wrap(node.then, 1)} : ${this.wrap(node.else, 1)}`;
    }
  }
}

/** The text of a checked formula in name or id form; null when it did not parse. */
export function printFormula(compiled: CompileResult | CheckedFormula | null, mode: PrintMode): string | null {
  const checked = compiled && "checked" in compiled ? compiled.checked : compiled;
  if (!checked) return null;
  return new Printer(checked, mode).print(checked.tree);
}

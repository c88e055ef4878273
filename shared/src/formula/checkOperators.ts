// Type rules of the operators, and the warnings for conditions that are not checkboxes.

import type { BinaryOp } from "./ast";
import { T, fits, same, typeName, unify, type FType } from "./types";

export type BinaryCheck = { type: FType; warning?: string } | { error: string };

const JOIN_WARNING = "This + joins text. Use toNumber for arithmetic or format to make text conversion explicit.";
const ARITHMETIC: Record<string, string> = { "*": "Multiplying", "/": "Dividing", "%": "The remainder" };

const isNumberish = (t: FType): boolean => fits(t, T.number);

export function checkBinary(op: BinaryOp, l: FType, r: FType): BinaryCheck {
  const anySide = l.kind === "any" || r.kind === "any";
  const names = `${typeName(l)} and ${typeName(r)}`;
  switch (op) {
    case "+":
      if (l.kind === "text" || r.kind === "text") {
        const joins = (l.kind === "text" && r.kind === "number") || (l.kind === "number" && r.kind === "text");
        return joins ? { type: T.text, warning: JOIN_WARNING } : { type: T.text };
      }
      if (anySide) return { type: T.any };
      if (l.kind === "empty" && r.kind === "empty") return { type: T.empty };
      if (isNumberish(l) && isNumberish(r)) return { type: T.number };
      if ((l.kind === "date" && isNumberish(r)) || (r.kind === "date" && isNumberish(l))) return { type: T.date };
      return { error: `Cannot add ${names}.` };
    case "-":
      if (anySide) return { type: T.any };
      if (isNumberish(l) && isNumberish(r)) return { type: T.number };
      if (l.kind === "date" && r.kind === "date") return { type: T.number };
      if (l.kind === "date" && isNumberish(r)) return { type: T.date };
      return { error: `Cannot subtract ${typeName(r)} from ${typeName(l)}.` };
    case "*":
    case "/":
    case "%":
      if (anySide) return { type: T.any };
      if (isNumberish(l) && isNumberish(r)) return { type: T.number };
      return { error: `${ARITHMETIC[op]} needs numbers, not ${names}.` };
    case "<":
    case "<=":
    case ">":
    case ">=":
      if (anySide || l.kind === "empty" || r.kind === "empty") return { type: T.checkbox };
      if (same(l, r) && (l.kind === "number" || l.kind === "date" || l.kind === "text")) return { type: T.checkbox };
      return { error: `Cannot compare ${typeName(l)} with ${typeName(r)}.` };
    case "==":
    case "!=":
      if (!anySide && !unify(l, r)) return { error: `${names} are never equal.` };
      return { type: T.checkbox };
    default:
      return { type: T.checkbox };
  }
}

/** The warning for a condition of this type, if any. */
export function conditionWarning(t: FType): string | null {
  if (t.kind === "number") return "This condition treats zero as false and other numbers as true. Use a comparison if you intended a threshold.";
  if (t.kind === "text") return 'This condition treats empty text as false and all other text, including "false", as true.';
  return null;
}

// Formula types and their three relations: same, fits and unify.

export type FType =
  | { kind: "text" | "number" | "checkbox" | "date" | "empty" | "any" }
  | { kind: "list"; of: FType }
  | { kind: "row"; library: string };

export const T = {
  text: { kind: "text" },
  number: { kind: "number" },
  checkbox: { kind: "checkbox" },
  date: { kind: "date" },
  empty: { kind: "empty" },
  any: { kind: "any" },
} as const satisfies Record<string, FType>;

export function listOf(of: FType): FType {
  return { kind: "list", of };
}

export function rowOf(library: string): FType {
  return { kind: "row", library };
}

/** The name of a type in messages. */
export function typeName(t: FType): string {
  if (t.kind === "list") return `list of ${typeName(t.of)}`;
  if (t.kind === "row") return t.library === "files" ? "file" : "row";
  return t.kind;
}

export function same(a: FType, b: FType): boolean {
  if (a.kind !== b.kind) return false;
  if (a.kind === "list" && b.kind === "list") return same(a.of, b.of);
  if (a.kind === "row" && b.kind === "row") return a.library === b.library;
  return true;
}

/** Whether a value of type a may stand where b is wanted. */
export function fits(a: FType, b: FType): boolean {
  if (a.kind === "empty" || a.kind === "any" || b.kind === "any") return true;
  if (b.kind === "empty") return false;
  if (a.kind === "list" && b.kind === "list") return fits(a.of, b.of);
  return same(a, b);
}

export function unify(a: FType, b: FType): FType | null {
  if (a.kind === "empty" || a.kind === "any") return b;
  if (b.kind === "empty" || b.kind === "any") return a;
  if (a.kind === "list" && b.kind === "list") {
    const of = unify(a.of, b.of);
    return of ? listOf(of) : null;
  }
  return same(a, b) ? a : null;
}

export function isListOfRows(t: FType): t is { kind: "list"; of: { kind: "row"; library: string } } {
  return t.kind === "list" && t.of.kind === "row";
}

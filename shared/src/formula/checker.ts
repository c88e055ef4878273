// The checker: types every node of a parsed formula against its library's schema and the
// function table, records what the printer, the evaluator and the editor need, and follows
// chains of formulas with cycle and depth guards.
//
// Recursion follows the tree, whose depth the structural check has already held to 64.
//
// Pure; callable from any thread.

import type { FormulaNode, NodeOf, Span } from "./ast";
import { checkBinary, conditionWarning } from "./checkOperators";
import type { ErrorCode, FormulaErrorRecord } from "./errors";
import { FUNCTION_NAMES, lookupFunction, type CheckServices, type FunctionDef } from "./functions";
import { CHAIN_MAX, FORMULA_VERSION } from "./limits";
import { parseFormula } from "./parser";
import { nearNames, resolveProperty } from "./resolve";
import { FILES_LIBRARY, FILES_SCHEMA, type FormulaSchema, type SchemaProperty, type SchemaProvider } from "./schema";
import { T, isListOfRows, listOf, typeName, unify, type FType } from "./types";

export interface PropRef {
  property: SchemaProperty;
  schema: FormulaSchema;
}

export interface Dependency {
  library: string;
  key: string;
}

/** A scope frame: the let names or the lambda parameter visible at a node. */
export type ScopeFrame =
  | { kind: "let"; names: Map<string, FType | null>; parent: ScopeFrame | null }
  | { kind: "param"; name: string; type: FType; parent: ScopeFrame | null };

export interface CheckedFormula {
  tree: FormulaNode;
  type: FType;
  errors: FormulaErrorRecord[];
  warnings: FormulaErrorRecord[];
  schema: FormulaSchema;
  /** Prop and member nodes read as properties, with the property and its library's schema. */
  refs: Map<FormulaNode, PropRef>;
  /** Call nodes, and member nodes read as calls, with their function. */
  calls: Map<FormulaNode, FunctionDef>;
  memberCalls: Set<FormulaNode>;
  projections: Set<FormulaNode>;
  locals: Map<FormulaNode, string>;
  nodeTypes: Map<FormulaNode, FType>;
  scopes: Map<FormulaNode, ScopeFrame | null>;
  /** Every let and lambda name of the formula. */
  boundNames: Set<string>;
  dependencies: Dependency[];
}

/** What checks of one chain share: the owner, the formulas under way, and the types worked out. */
export interface ChainState {
  owner: Dependency | null;
  stack: string[];
  done: Map<string, { type: FType; deps: Dependency[] } | { error: FormulaErrorRecord }>;
  provider: SchemaProvider;
}

const keyOf = (library: string, key: string): string => `${library}\u0000${key}`;

/** The names visible in a scope, innermost first. */
export function namesInScope(frame: ScopeFrame | null): string[] {
  const out: string[] = [];
  for (let f = frame; f; f = f.parent) {
    if (f.kind === "let") out.push(...f.names.keys());
    else out.push(f.name);
  }
  return out;
}

export class Checker {
  private readonly out: CheckedFormula;
  private readonly warned = new Set<FormulaNode>();
  private readonly depKeys = new Set<string>();

  constructor(
    private readonly schema: FormulaSchema,
    private readonly chain: ChainState,
    tree: FormulaNode,
  ) {
    this.out = {
      tree,
      type: T.any,
      errors: [],
      warnings: [],
      schema,
      refs: new Map(),
      calls: new Map(),
      memberCalls: new Set(),
      projections: new Set(),
      locals: new Map(),
      nodeTypes: new Map(),
      scopes: new Map(),
      boundNames: new Set(),
      dependencies: [],
    };
  }

  run(): CheckedFormula {
    this.out.type = this.node(this.out.tree, null);
    return this.out;
  }

  private error(code: ErrorCode, span: Span, message: string, extra: Partial<FormulaErrorRecord> = {}): void {
    this.out.errors.push({ code, from: span.from, to: Math.max(span.to, span.from + 1), message, ...extra });
  }

  private typeError(span: Span, message: string, expected?: string, got?: string): void {
    const extra: Partial<FormulaErrorRecord> = {};
    if (expected !== undefined) extra.expected = expected;
    if (got !== undefined) extra.got = got;
    this.error("type", span, message, extra);
  }

  private warn(node: FormulaNode, message: string): void {
    if (this.warned.has(node)) return;
    this.warned.add(node);
    this.out.warnings.push({ code: "type", severity: "warning", from: node.from, to: Math.max(node.to, node.from + 1), message });
  }

  private condition(node: FormulaNode, type: FType): void {
    const message = conditionWarning(type);
    if (message) this.warn(node, message);
  }

  private addDependency(dep: Dependency): void {
    const k = keyOf(dep.library, dep.key);
    if (this.depKeys.has(k)) return;
    this.depKeys.add(k);
    this.out.dependencies.push(dep);
  }

  node(node: FormulaNode, frame: ScopeFrame | null): FType {
    this.out.scopes.set(node, frame);
    const t = this.kind(node, frame);
    this.out.nodeTypes.set(node, t);
    return t;
  }

  private kind(node: FormulaNode, frame: ScopeFrame | null): FType {
    switch (node.kind) {
      case "number":
        return T.number;
      case "text":
        return T.text;
      case "boolean":
        return T.checkbox;
      case "empty":
        return T.empty;
      case "list":
        return this.list(node, frame);
      case "let":
        return this.letNode(node, frame);
      case "prop":
        return this.prop(node, frame);
      case "param": {
        for (let f = frame; f; f = f.parent) if (f.kind === "param" && f.name === node.name) return f.type;
        this.error("binding", node, `"${node.name}" is not defined here yet.`);
        return T.any;
      }
      case "lambda":
        this.typeError(node, "An item => … expression only goes inside map, filter, find, some or every.");
        this.out.boundNames.add(node.param);
        this.node(node.body, { kind: "param", name: node.param, type: T.any, parent: frame });
        return T.any;
      case "member":
        return this.member(node, frame);
      case "call":
        return this.call(node, frame);
      case "unary": {
        const t = this.node(node.operand, frame);
        if (node.op === "!") {
          this.condition(node.operand, t);
          return T.checkbox;
        }
        if (t.kind !== "number" && t.kind !== "empty" && t.kind !== "any") {
          this.typeError(node, `Only a number can be negated, not ${typeName(t)}.`, "number", typeName(t));
        }
        return T.number;
      }
      case "binary": {
        const l = this.node(node.left, frame);
        const r = this.node(node.right, frame);
        if (node.op === "&&" || node.op === "||") {
          this.condition(node.left, l);
          this.condition(node.right, r);
        }
        const result = checkBinary(node.op, l, r);
        if ("warning" in result && result.warning) this.warn(node, result.warning);
        if ("error" in result) {
          this.typeError(node, result.error, undefined, `${typeName(l)} ${node.op} ${typeName(r)}`);
          return T.any;
        }
        return result.type;
      }
      case "ternary": {
        this.condition(node.test, this.node(node.test, frame));
        const a = this.node(node.then, frame);
        const b = this.node(node.else, frame);
        const u = unify(a, b);
        if (u) return u;
        this.typeError(node.else, `Both outcomes must be the same type: ${typeName(a)} and ${typeName(b)}.`, typeName(a), typeName(b));
        return T.any;
      }
    }
  }

  private list(node: NodeOf<"list">, frame: ScopeFrame | null): FType {
    let t: FType = T.empty;
    let ok = true;
    for (const item of node.items) {
      const it = this.node(item, frame);
      const u = unify(t, it);
      if (u) t = u;
      else if (ok) {
        ok = false;
        this.typeError(item, `This list holds ${typeName(t)}, not ${typeName(it)}.`, typeName(t), typeName(it));
      }
    }
    return ok ? listOf(t) : T.any;
  }

  private letNode(node: NodeOf<"let">, frame: ScopeFrame | null): FType {
    const names = new Map<string, FType | null>();
    for (const b of node.bindings) {
      this.out.boundNames.add(b.name);
      if (names.has(b.name)) this.error("binding", b.nameSpan, `"${b.name}" is already defined in this let expression.`);
      else names.set(b.name, null);
    }
    const inner: ScopeFrame = { kind: "let", names, parent: frame };
    const done = new Set<string>();
    for (const b of node.bindings) {
      const t = this.node(b.value, inner);
      if (!done.has(b.name)) {
        done.add(b.name);
        names.set(b.name, t);
      }
    }
    return this.node(node.body, inner);
  }

  private prop(node: NodeOf<"prop">, frame: ScopeFrame | null): FType {
    if (!node.explicit) {
      for (let f = frame; f; f = f.parent) {
        if (f.kind !== "let" || !f.names.has(node.ref)) continue;
        const t = f.names.get(node.ref) as FType | null;
        if (t === null) {
          this.error("binding", node, `"${node.ref}" is used before its value is defined.`);
          return T.any;
        }
        this.out.locals.set(node, node.ref);
        return t;
      }
    }
    return this.property(node, this.schema, node.ref) ?? T.any;
  }

  /** Resolves and reads a property of a library, recording it; null after an error. */
  private property(node: FormulaNode, schema: FormulaSchema | undefined, written: string): FType | null {
    if (!schema) {
      this.error("unknown-prop", node, "That library is missing.");
      return null;
    }
    const r = resolveProperty(schema, written);
    const name = written.trim();
    if (r.status === "ambiguous") {
      this.error("ambiguous-prop", node, `More than one property is called "${name}"; use its id.`);
      return null;
    }
    if (r.status === "unknown") {
      const near = r.near.length ? ` Did you mean ${r.near.map((n) => `"${n}"`).join(", ")}?` : "";
      this.error("unknown-prop", node, `No property called "${name}".${near}`, r.near.length ? { near: r.near } : {});
      return null;
    }
    this.out.refs.set(node, { property: r.property, schema });
    return this.propertyType(node, r.property, schema);
  }

  private schemaOf(library: string): FormulaSchema | undefined {
    if (library === this.schema.libraryId) return this.schema;
    return this.chain.provider(library) ?? (library === FILES_LIBRARY ? FILES_SCHEMA : undefined);
  }

  /** A property's type; a formula's is worked out along the chain. */
  private propertyType(node: FormulaNode, property: SchemaProperty, schema: FormulaSchema): FType {
    const c = property.computed;
    if (!c || c.kind !== "formula") return property.type;
    const dep = { library: schema.libraryId, key: property.key };
    const k = keyOf(dep.library, dep.key);
    const chain = this.chain;
    this.addDependency(dep);
    const name = property.name;
    if (chain.owner && keyOf(chain.owner.library, chain.owner.key) === k) {
      this.error("cycle", node, "This formula refers to itself.");
      return T.any;
    }
    if (chain.stack.includes(k)) {
      this.error("cycle", node, `"${name}" leads back to this formula — a cycle.`);
      return T.any;
    }
    const done = chain.done.get(k);
    if (done) {
      if ("type" in done) {
        done.deps.forEach((d) => this.addDependency(d));
        return done.type;
      }
      this.error(done.error.code, node, done.error.message, done.error.dependencyPath ? { dependencyPath: done.error.dependencyPath } : {});
      return T.any;
    }
    if (chain.stack.length >= CHAIN_MAX) {
      this.error("depth", node, `"${name}" is more than ${CHAIN_MAX} formulas deep.`);
      return T.any;
    }
    const fail = (code: ErrorCode, message: string, path?: string[]): FType => {
      const record: FormulaErrorRecord = { code, from: node.from, to: Math.max(node.to, node.from + 1), message };
      if (path) record.dependencyPath = path;
      this.out.errors.push(record);
      if (code !== "depth") chain.done.set(k, { error: record });
      return T.any;
    };
    if (c.v > FORMULA_VERSION) return fail("dependency", `"${name}" needs a newer version of the app.`, [name]);
    const parsed = parseFormula(c.src);
    if (!parsed.ok) return fail("dependency", `"${name}" is broken: ${parsed.error.message}`, [name]);
    chain.stack.push(k);
    const sub = new Checker(schema, chain, parsed.tree).run();
    chain.stack.pop();
    const first = sub.errors[0];
    if (first) {
      if (first.code === "cycle") return fail("cycle", `"${name}" leads back to this formula — a cycle.`);
      if (first.code === "depth") return fail("depth", first.message);
      return fail("dependency", `"${name}" is broken: ${first.message}`, [name, ...(first.dependencyPath ?? [])]);
    }
    sub.dependencies.forEach((d) => this.addDependency(d));
    chain.done.set(k, { type: sub.type, deps: sub.dependencies });
    return sub.type;
  }

  private member(node: NodeOf<"member">, frame: ScopeFrame | null): FType {
    const objT = this.node(node.object, frame);
    if (objT.kind === "any") return T.any;
    const rowLib = objT.kind === "row" ? objT.library : isListOfRows(objT) ? objT.of.library : null;
    if (rowLib === null) {
      if (node.explicit) {
        this.typeError(node, "Only a row or a list of rows has properties.", "row", typeName(objT));
        return T.any;
      }
      return this.memberCall(node, objT);
    }
    const schema = this.schemaOf(rowLib);
    const res = schema ? resolveProperty(schema, node.name) : null;
    const fn = lookupFunction(node.name);
    if (objT.kind === "list" && !node.explicit && res?.status === "ok" && fn && this.acceptsAlone(fn, objT)) {
      this.error("ambiguous-prop", node, `"${node.name}" can mean a property or a list operation. Use .${fn.name}() for the operation or .p("${node.name}") for the property.`, {
        suggestions: [`.${fn.name}()`, `.p("${node.name}")`],
      });
      return T.any;
    }
    if (node.explicit || !res || res.status !== "unknown" || !fn) {
      if (!node.explicit && res?.status === "unknown" && !fn && res.near.length === 0) {
        const nearFns = nearNames(node.name, FUNCTION_NAMES);
        if (nearFns.length) {
          this.error("unknown-fn", node, `No function called "${node.name}". Did you mean ${nearFns.join(", ")}?`, { near: nearFns });
          return T.any;
        }
      }
      const t = this.property(node, schema, node.name);
      if (t === null) return T.any;
      if (objT.kind === "list") {
        this.out.projections.add(node);
        return listOf(t);
      }
      return t;
    }
    return this.memberCall(node, objT);
  }

  /** Whether a function takes a list as its only argument without a type error. */
  private acceptsAlone(fn: FunctionDef, list: FType): boolean {
    if (fn.min > 1 || fn.max < 1 || fn.item !== undefined) return false;
    let failed = false;
    fn.check({ args: [list], item: () => T.any, fail: () => (failed = true), condition: () => undefined });
    return !failed;
  }

  private memberCall(node: NodeOf<"member">, objT: FType): FType {
    const fn = lookupFunction(node.name);
    if (!fn) return this.unknownFunction(node, node.name);
    this.out.memberCalls.add(node);
    return this.applyCheck(fn, node, [node.object], [objT], null);
  }

  private unknownFunction(span: Span, name: string): FType {
    const near = nearNames(name, FUNCTION_NAMES);
    const tail = near.length ? ` Did you mean ${near.join(", ")}?` : "";
    this.error("unknown-fn", span, `No function called "${name}".${tail}`, near.length ? { near } : {});
    return T.any;
  }

  private call(node: NodeOf<"call">, frame: ScopeFrame | null): FType {
    const types: FType[] = node.args.map((a) => (a.kind === "lambda" ? T.any : this.node(a, frame)));
    const fn = lookupFunction(node.name);
    const strayLambdas = (except: number | undefined): void =>
      node.args.forEach((a, i) => {
        if (a.kind === "lambda" && i !== except) this.node(a, frame);
      });
    if (!fn) {
      strayLambdas(undefined);
      return this.unknownFunction(node.nameSpan, node.name);
    }
    this.out.calls.set(node, fn);
    return this.applyCheck(fn, node, node.args, types, frame, strayLambdas);
  }

  private applyCheck(
    fn: FunctionDef,
    node: FormulaNode,
    args: readonly FormulaNode[],
    types: FType[],
    frame: ScopeFrame | null,
    strayLambdas: (except: number | undefined) => void = () => undefined,
  ): FType {
    if (node.kind === "member") this.out.calls.set(node, fn);
    const n = args.length;
    if (n < fn.min || n > fn.max) {
      strayLambdas(undefined);
      const count = fn.min === fn.max ? `${fn.min}` : fn.max === Infinity ? `at least ${fn.min}` : `${fn.min} to ${fn.max}`;
      const noun = fn.min === 1 && (fn.max === 1 || fn.max === Infinity) ? "argument" : "arguments";
      this.error("arity", node, `${fn.name} takes ${count} ${noun}: ${fn.signature}.`);
      return T.any;
    }
    if (fn.item !== undefined && args[fn.item]?.kind !== "lambda") {
      strayLambdas(undefined);
      this.typeError(args[fn.item] ?? node, `${fn.name} needs an item => … expression here: ${fn.signature}.`);
      return T.any;
    }
    strayLambdas(fn.item);
    let failed = false;
    let conditionBody = false;
    const services: CheckServices = {
      args: types,
      item: (index, itemType) => {
        const lambda = args[index];
        if (!lambda || lambda.kind !== "lambda") return T.any;
        this.out.scopes.set(lambda, frame);
        this.out.boundNames.add(lambda.param);
        const body = this.node(lambda.body, { kind: "param", name: lambda.param, type: itemType, parent: frame });
        this.out.nodeTypes.set(lambda, body);
        if (conditionBody) this.condition(lambda.body, body);
        return body;
      },
      fail: (index, message, expected, got) => {
        failed = true;
        this.typeError(index === undefined ? node : (args[index] ?? node), message, expected, got);
      },
      condition: (index) => {
        if (index === fn.item) conditionBody = true;
        else if (args[index]) this.condition(args[index] as FormulaNode, types[index] as FType);
      },
    };
    const t = fn.check(services);
    return failed ? T.any : t;
  }
}

/** Checks a parsed tree against a schema with a chain state. */
export function checkTree(tree: FormulaNode, schema: FormulaSchema, chain: ChainState): CheckedFormula {
  return new Checker(schema, chain, tree).run();
}

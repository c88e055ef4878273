// Compiling a formula text: version gate, parse, check; cached per schema object, then per text
// and owning property, each entry used only while the schemas it looked up are the same objects.

import { checkTree, type CheckedFormula, type Dependency } from "./checker";
import type { FormulaErrorRecord } from "./errors";
import { COMPILE_CACHE_MAX, FORMULA_VERSION } from "./limits";
import { parseFormula } from "./parser";
import type { FormulaSchema, SchemaProvider } from "./schema";
import { T, type FType } from "./types";

export interface CompileResult {
  ok: boolean;
  checked: CheckedFormula | null;
  type: FType;
  errors: FormulaErrorRecord[];
}

interface CacheEntry {
  result: CompileResult;
  looked: Map<string, FormulaSchema | undefined>;
  provider: SchemaProvider;
}

const caches = new WeakMap<FormulaSchema, Map<string, CacheEntry>>();

function versionError(src: string, version: number): FormulaErrorRecord {
  return {
    code: "version",
    from: 0,
    to: Math.max(1, src.length),
    message: `This formula was written for a newer version of the app (v${version}).`,
    expected: `v${FORMULA_VERSION}`,
    got: `v${version}`,
  };
}

function fresh(src: string, schema: FormulaSchema, provider: SchemaProvider, owner: Dependency | null, version: number): CompileResult {
  if (version > FORMULA_VERSION) return { ok: false, checked: null, type: T.any, errors: [versionError(src, version)] };
  const parsed = parseFormula(src);
  if (!parsed.ok) return { ok: false, checked: null, type: T.any, errors: [parsed.error] };
  const ownerKey = owner ? [`${owner.library}\u0000${owner.key}`] : [];
  const checked = checkTree(parsed.tree, schema, { owner, stack: ownerKey, done: new Map(), provider });
  if (checked.type.kind === "list" && checked.type.of.kind === "list") {
    checked.errors.push({
      code: "type",
      from: 0,
      to: Math.max(1, src.length),
      message: "Nested lists can be used inside a formula. Select or transform them before returning a column value.",
    });
  }
  return { ok: checked.errors.length === 0, checked, type: checked.type, errors: checked.errors };
}

/** Compiles a formula text for a library's schema; `owner` names the formula property itself. */
export function compileFormula(
  src: string,
  schema: FormulaSchema,
  provider: SchemaProvider = () => undefined,
  owner: Dependency | null = null,
  version: number = FORMULA_VERSION,
): CompileResult {
  let cache = caches.get(schema);
  if (!cache) {
    cache = new Map();
    caches.set(schema, cache);
  }
  const id = `${version}\u0000${owner ? `${owner.library}\u0000${owner.key}` : ""}\u0000${src}`;
  const known = cache.get(id);
  if (known && known.provider === provider && [...known.looked].every(([lib, s]) => provider(lib) === s)) return known.result;
  const looked = new Map<string, FormulaSchema | undefined>();
  const recording: SchemaProvider = (lib) => {
    const s = provider(lib);
    looked.set(lib, s);
    return s;
  };
  const result = fresh(src, schema, recording, owner, version);
  if (cache.size >= COMPILE_CACHE_MAX) cache.clear();
  cache.set(id, { result, looked, provider });
  return result;
}

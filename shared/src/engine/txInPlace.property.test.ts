// A transaction writes a row it built itself, and has handed to no reader, in place; and it keeps
// a patch its caller hands over rather than a copy. Both are only ways of doing the same work:
// any program of changes and reads must leave what the copying road leaves, and nothing a reader
// was given, nor any row of the source, may change under it.

import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { canonicalJson } from "../canonicalJson";
import type { Patch } from "./fieldPatch";
import type { JsonMap, Kinds, Row } from "./model";
import { MemorySource } from "./memorySource.test-support";
import { Overlay } from "./overlay";
import { putOwn } from "./own";
import { testKinds } from "./testApp.test-support";
import { Tx } from "./tx";

// "plain" has neither stamp nor derivation, so nothing but the change itself touches its rows;
// "note" stamps and derives. Both index a value and a key of their map.
const kinds: Kinds = {
  note: { ...testKinds.note, valuesMaxBytes: 1_000_000, indexes: { folder: (v) => (typeof v.folder === "string" ? v.folder : undefined), tagged: tagOf } },
  plain: { maps: ["props"], indexes: { folder: (v) => (typeof v.folder === "string" ? v.folder : undefined), tagged: tagOf } },
};

function tagOf(values: JsonMap): string | undefined {
  const props = values.props;
  if (typeof props !== "object" || props === null) return undefined;
  const tag = (props as JsonMap).tag;
  return typeof tag === "string" ? tag : undefined;
}

const KINDS = ["note", "plain"] as const;
const IDS = ["a", "b"];
const FIELDS = ["folder", "n", "__proto__", "constructor", "x\u0000y"];
const KEYS = ["tag", "k", "__proto__", "toString", "\u0007"];
const FOLDERS = ["f", "g"];

const value = fc.oneof(fc.constantFrom(...FOLDERS), fc.integer({ min: 0, max: 3 }), fc.constant(undefined), fc.constant({ deep: [1] }), fc.constant("\ud800"));

type Op =
  | { op: "create"; kind: string; id: string; values: JsonMap }
  | { op: "set"; kind: string; id: string; values: JsonMap; base?: number }
  | { op: "patch"; kind: string; id: string; set: [string, unknown][]; clear: string[]; base?: number }
  | { op: "get"; kind: string; id: string }
  | { op: "find"; kind: string; index: string; key: string }
  | { op: "remove"; kind: string; id: string };

const kindId = { kind: fc.constantFrom(...KINDS), id: fc.constantFrom(...IDS) };
const fields = fc.dictionary(fc.constantFrom(...FIELDS), value, { maxKeys: 3 }).map((d) => ({ ...d }));
const op: fc.Arbitrary<Op> = fc.oneof(
  fc.record({ op: fc.constant("create" as const), ...kindId, values: fields }),
  fc.record({ op: fc.constant("set" as const), ...kindId, values: fields, base: fc.option(fc.integer({ min: 0, max: 3 }), { nil: undefined }) }, { requiredKeys: ["op", "kind", "id", "values"] }),
  fc.record(
    {
      op: fc.constant("patch" as const),
      ...kindId,
      set: fc.array(fc.tuple(fc.constantFrom(...KEYS), fc.oneof(fc.constantFrom(...FOLDERS), fc.integer({ min: 0, max: 3 }), fc.constant("\udfff"))), { maxLength: 3 }),
      clear: fc.array(fc.constantFrom(...KEYS), { maxLength: 3 }),
      base: fc.option(fc.integer({ min: 0, max: 3 }), { nil: undefined }),
    },
    { requiredKeys: ["op", "kind", "id", "set", "clear"] },
  ),
  fc.record({ op: fc.constant("get" as const), ...kindId }),
  fc.record({ op: fc.constant("find" as const), kind: fc.constantFrom(...KINDS), index: fc.constantFrom("folder", "tagged"), key: fc.constantFrom(...FOLDERS) }),
  fc.record({ op: fc.constant("find" as const), kind: fc.constantFrom(...KINDS), index: fc.constant("folder"), key: fc.constant("f") }),
  fc.record({ op: fc.constant("remove" as const), ...kindId }),
);

function source(): MemorySource {
  const out = new MemorySource(kinds);
  for (const kind of KINDS) {
    out.putRow({ kind, id: "a", values: { folder: "f", props: { tag: "f", k: 1 } }, mrev: 1, texts: kind === "note" ? { body: { rev: 1, hash: "" } } : {}, frev: { folder: 1, "props.tag": 1 } });
  }
  return out;
}

/** A patch as a caller that hands it over builds it: each key once, an undefined value cleared, none both set and cleared. */
function normal(set: [string, unknown][], clear: string[]): Patch {
  const out: Patch = {};
  const seen = new Set<string>();
  for (const [key, v] of set) {
    if (seen.has(key)) continue;
    seen.add(key);
    putOwn((out.set ??= {}), key, v);
  }
  for (const key of clear) {
    if (seen.has(key)) continue;
    seen.add(key);
    (out.clear ??= []).push(key);
  }
  return out;
}

interface Outcome {
  rows: string;
  touched: string;
  reads: string[];
  indexes: string;
  /** Whether every row handed to a reader still reads as it did when it was handed over. */
  readersKept: boolean;
}

/**
 * Runs the program on a fresh transaction. `copying` reads each row before changing it, which
 * hands it out and so makes every change copy it, and gives no patch over: the road as it was.
 */
function run(program: readonly Op[], copying: boolean): Outcome & { source: string } {
  const src = source();
  const before = canonicalJson([...src.rows.entries()]);
  const tx = new Tx({ overlay: new Overlay(src, kinds), seq: 5, when: { at: 9, uid: "u" } });
  const reads: string[] = [];
  const handed: [Row, string][] = [];
  const hand = (row: Row | undefined): void => {
    if (row !== undefined) handed.push([row, canonicalJson(row)]);
  };
  const attempt = (f: () => unknown): void => {
    try {
      reads.push(canonicalJson(f() ?? null));
    } catch (e) {
      reads.push("threw " + String((e as { code?: string; reason?: string }).code ?? (e as { reason?: string }).reason ?? e));
    }
  };
  for (const o of program) {
    if (copying && (o.op === "set" || o.op === "patch")) tx.get(o.kind, o.id);
    switch (o.op) {
      case "create":
        attempt(() => tx.create(o.kind, o.id, o.values, o.kind === "note" ? { body: "w" } : undefined));
        break;
      case "set":
        attempt(() => tx.set(o.kind, o.id, o.values, o.base === undefined ? undefined : { base: o.base }));
        break;
      case "patch": {
        const patch = normal(o.set, o.clear);
        const options: { base?: number; given?: boolean } = copying ? {} : { given: true };
        if (o.base !== undefined) options.base = o.base;
        attempt(() => tx.patch(o.kind, o.id, "props", patch, options));
        break;
      }
      case "get": {
        const row = tx.get(o.kind, o.id);
        hand(row);
        reads.push(canonicalJson(row ?? null));
        break;
      }
      case "find": {
        const rows = tx.find(o.kind, o.index, o.key);
        rows.forEach(hand);
        reads.push(canonicalJson(rows.map((r) => r.id).sort()));
        break;
      }
      case "remove":
        attempt(() => tx.remove(o.kind, o.id));
        break;
    }
  }
  const indexes: string[] = [];
  for (const kind of KINDS) {
    for (const index of ["folder", "tagged"]) {
      const fn = (kinds[kind]?.indexes ?? {})[index] as (v: JsonMap) => string | undefined;
      for (const key of FOLDERS) {
        const kept = [...tx.rows.under(kind, index, key)].sort();
        const fresh = [...tx.rows.entries()].filter(([, row]) => row !== null && row.kind === kind && fn(row.values) === key).map(([k]) => k).sort();
        indexes.push(`${kind}/${index}/${key}: ${kept.join(",")} ${canonicalJson(kept) === canonicalJson(fresh) ? "=" : "!= " + fresh.join(",")}`);
      }
    }
  }
  const rows = canonicalJson([...tx.rows.entries()]);
  const touched = canonicalJson(tx.touched());
  const readersKept = handed.every(([row, seen]) => canonicalJson(row) === seen);
  const after = canonicalJson([...src.rows.entries()]);
  return { rows, touched, reads, indexes: indexes.join("\n"), readersKept, source: before === after ? "kept" : "changed" };
}

describe("a transaction writing its own rows in place", () => {
  it("leaves the rows, touches and indexes the copying road leaves, and changes nothing a reader holds or the source keeps", () => {
    fc.assert(
      fc.property(fc.array(op, { maxLength: 14 }), (program) => {
        const fast = run(program, false);
        const slow = run(program, true);
        expect(fast.source).toBe("kept");
        expect(slow.source).toBe("kept");
        expect(fast.readersKept).toBe(true);
        expect(fast.indexes).not.toContain("!=");
        expect(fast.indexes).toBe(slow.indexes);
        expect(fast.rows).toBe(slow.rows);
        expect(fast.touched).toBe(slow.touched);
        expect(fast.reads).toEqual(slow.reads);
      }),
      { numRuns: 500 },
    );
  });
});

// A small hand-built pair of libraries for the formula tests: tasks, with a relation to
// projects, attachments and a few formulas; projects, with a property named like a function.

import { ComputedValues } from "./computed";
import type { ConvertContext, RowSource } from "./convert";
import type { ComputedMark, FormulaSchema, SchemaProperty, SchemaProvider } from "./schema";
import { FILES_SCHEMA } from "./schema";
import { T, listOf, rowOf } from "./types";
import type { RowRecord } from "./values";

const prop = (key: string, name: string, type: SchemaProperty["type"], computed?: ComputedMark): SchemaProperty =>
  computed ? { key, name, type, computed } : { key, name, type };

export function tasksSchema(extra: SchemaProperty[] = []): FormulaSchema {
  return {
    libraryId: "tasks",
    properties: [
      prop("record.title", "Title", T.text),
      prop("p-price-a1", "Price", T.number),
      prop("p-qty-a2", "Qty", T.number),
      prop("p-discount-a3", "Discount", T.number),
      prop("p-done-a4", "Done", T.checkbox),
      prop("p-due-a5", "Due", T.date),
      prop("p-tags-a6", "Tags", listOf(T.text)),
      prop("p-project-a7", "Tasks", listOf(rowOf("projects"))),
      prop("p-files-a8", "Files", listOf(rowOf("files"))),
      prop("p-note-a9", "Due date", T.text),
      prop("p-len-b1", "length", T.number),
      prop("record.created", "Created", T.date),
      ...extra,
    ],
  };
}

export const PROJECTS: FormulaSchema = {
  libraryId: "projects",
  properties: [prop("record.title", "Title", T.text), prop("p-first-c1", "first", T.text), prop("p-budget-c2", "Budget", T.number)],
};

export function providerFor(...schemas: FormulaSchema[]): SchemaProvider {
  const all = [...schemas, PROJECTS, FILES_SCHEMA];
  return (id) => all.find((s) => s.libraryId === id);
}

export function rowSource(notes: Record<string, { library: string; record: RowRecord }>, files: Record<string, RowRecord> = {}): RowSource {
  return {
    note: (id) => (Object.prototype.hasOwnProperty.call(notes, id) ? notes[id] : undefined),
    file: (id) => (Object.prototype.hasOwnProperty.call(files, id) ? files[id] : undefined),
  };
}

export function convertContext(rows: RowSource): ConvertContext {
  return { zone: "UTC", rows };
}

const formula = (key: string, name: string, src: string): SchemaProperty => ({ key, name, type: T.any, computed: { kind: "formula", src, v: 2 } });

/** A chain of n formulas, each nested 64 deep around the next, and one formula reading itself. */
export function chainOutcome(n: number): string {
  const deep = (next: string): string => "(".repeat(62) + `${next} + 1` + ")".repeat(62);
  const extra = Array.from({ length: n }, (_, i) => formula(`p-c${i}-zz`, `C${i}`, deep(i === n - 1 ? "Price" : `C${i + 1}`)));
  const values = new ComputedValues({
    schema: tasksSchema([...extra, formula("p-self-zz", "Self", "Self + 1")]),
    rows: rowSource({ t1: { library: "tasks", record: { id: "t1", title: "x", properties: { "p-price-a1": 2 } } } }),
    now: 0,
    zone: "UTC",
    locale: "en-US",
  });
  const a = values.valueOf("t1", "p-c0-zz");
  const b = values.valueOf("t1", "p-self-zz");
  return `${a.ok ? `value ${JSON.stringify(a.value)}` : a.text} / ${b.ok ? "value" : b.text}`;
}

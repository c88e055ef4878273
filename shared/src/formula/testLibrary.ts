// A small hand-built pair of libraries for the formula tests: tasks, with a relation to
// projects, attachments and a few formulas; projects, with a property named like a function.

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

// Table operations, by id with their labels, as pure functions of the model and the focused
// cell. Each answers the new model and the cell that keeps the focus, or null when refused
// (deleting the only row or column, moving past an end, moving the header).
//
// Pure; callable from any thread.

import { columnCount, normalized, type Align, type TableModel } from "./model";

export interface Cell {
  row: number;
  col: number;
}

export const TABLE_OPERATIONS = [
  { id: "row-before", label: "Insert row above" },
  { id: "row-after", label: "Insert row below" },
  { id: "row-up", label: "Move row up" },
  { id: "row-down", label: "Move row down" },
  { id: "row-copy", label: "Duplicate row" },
  { id: "row-delete", label: "Delete row" },
  { id: "col-before", label: "Insert column before" },
  { id: "col-after", label: "Insert column after" },
  { id: "col-left", label: "Move column left" },
  { id: "col-right", label: "Move column right" },
  { id: "col-copy", label: "Duplicate column" },
  { id: "col-delete", label: "Delete column" },
  { id: "col-align-left", label: "Align column left" },
  { id: "col-align-center", label: "Align column center" },
  { id: "col-align-right", label: "Align column right" },
] as const;

export type TableOperationId = (typeof TABLE_OPERATIONS)[number]["id"];

export interface TableOperationResult {
  model: TableModel;
  focus: Cell;
}

function swap<T>(list: T[], a: number, b: number): void {
  const t = list[a] as T;
  list[a] = list[b] as T;
  list[b] = t;
}

function insertColumn(model: TableModel, at: number, copyOf: number | null): TableModel {
  const rows = model.rows.map((row) => {
    const out = row.slice();
    out.splice(at, 0, copyOf === null ? "" : (row[copyOf] ?? ""));
    return out;
  });
  const aligns = model.aligns.slice();
  aligns.splice(at, 0, copyOf === null ? "default" : (model.aligns[copyOf] ?? "default"));
  return { indent: model.indent, rows, aligns };
}

/** The operation applied at the focused cell, or null when refused. */
export function applyTableOperation(input: TableModel, id: TableOperationId, focus: Cell): TableOperationResult | null {
  const model = normalized(input);
  const rows = model.rows.map((row) => row.slice());
  const columns = columnCount(model);
  const { row, col } = focus;
  if (row < 0 || row >= rows.length || col < 0 || col >= columns) return null;
  const empty = (): string[] => Array<string>(columns).fill("");
  const same = (next: Partial<TableModel>, at: Cell): TableOperationResult => ({ model: { indent: model.indent, rows, aligns: model.aligns, ...next }, focus: at });
  switch (id) {
    case "row-before":
      // The header stays first: a row "above" it goes right below it.
      rows.splice(Math.max(1, row), 0, empty());
      return same({}, { row: Math.max(1, row), col });
    case "row-after":
      rows.splice(row + 1, 0, empty());
      return same({}, { row: row + 1, col });
    case "row-copy":
      if (row === 0) return null;
      rows.splice(row + 1, 0, (rows[row] as string[]).slice());
      return same({}, { row: row + 1, col });
    case "row-up":
      if (row <= 1) return null;
      swap(rows, row, row - 1);
      return same({}, { row: row - 1, col });
    case "row-down":
      if (row === 0 || row >= rows.length - 1) return null;
      swap(rows, row, row + 1);
      return same({}, { row: row + 1, col });
    case "row-delete":
      // The header is the table's; a body row may go, even the only one.
      if (row === 0 || rows.length <= 1) return null;
      rows.splice(row, 1);
      return same({}, { row: Math.min(row, rows.length - 1), col });
    case "col-before":
      return { model: insertColumn(model, col, null), focus: { row, col } };
    case "col-after":
      return { model: insertColumn(model, col + 1, null), focus: { row, col: col + 1 } };
    case "col-copy":
      return { model: insertColumn(model, col + 1, col), focus: { row, col: col + 1 } };
    case "col-left":
    case "col-right": {
      const other = id === "col-left" ? col - 1 : col + 1;
      if (other < 0 || other >= columns) return null;
      for (const r of rows) swap(r, col, other);
      const aligns = model.aligns.slice();
      swap(aligns, col, other);
      return same({ aligns }, { row, col: other });
    }
    case "col-delete": {
      if (columns <= 1) return null;
      for (const r of rows) r.splice(col, 1);
      const aligns = model.aligns.slice();
      aligns.splice(col, 1);
      return same({ aligns }, { row, col: Math.min(col, columns - 2) });
    }
    case "col-align-left":
    case "col-align-center":
    case "col-align-right": {
      const aligns = model.aligns.slice();
      aligns[col] = id.slice("col-align-".length) as Align;
      return same({ aligns }, { row, col });
    }
  }
}

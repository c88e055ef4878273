// Copying cells out of a table and pasting into one. Copies carry three forms: tab-separated
// text for other programs, an HTML table for rich editors, and the program's own type with the
// cells' raw texts, which a paste reads first.
//
// Pure; callable from any thread.

import { normalized, type TableModel } from "./model";
import type { Cell } from "./operations";

export const TABLE_CLIPBOARD_TYPE = "application/x-tessel-grove-table+json";

export interface CellRange {
  from: Cell;
  to: Cell;
}

export interface TableCopy {
  text: string;
  html: string;
  json: string;
}

function cellsIn(model: TableModel, range: CellRange): string[][] {
  const table = normalized(model);
  const top = Math.min(range.from.row, range.to.row);
  const bottom = Math.max(range.from.row, range.to.row);
  const left = Math.min(range.from.col, range.to.col);
  const right = Math.max(range.from.col, range.to.col);
  return table.rows.slice(top, bottom + 1).map((row) => row.slice(left, right + 1));
}

const BR = /<br\s*\/?>/gi;

function tsvCell(raw: string): string {
  const text = raw.replace(BR, "\n");
  return /[\t\n"]/.test(text) ? '"' + text.replace(/"/g, '""') + '"' : text;
}

function escapeHtml(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

/** The selected cells in the three clipboard forms. */
export function copyCells(model: TableModel, range: CellRange): TableCopy {
  const cells = cellsIn(model, range);
  const text = cells.map((row) => row.map(tsvCell).join("\t")).join("\n");
  const html =
    "<table>" + cells.map((row) => "<tr>" + row.map((cell) => "<td>" + escapeHtml(cell).replace(/&lt;br\s*\/?&gt;/gi, "<br>") + "</td>").join("") + "</tr>").join("") + "</table>";
  return { text, html, json: JSON.stringify({ cells }) };
}

/** Tab-separated text as rows of cells, quotes honoured, line breaks inside quoted cells kept as "<br>". */
export function readTabSeparated(text: string): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let cell = "";
  let quoted = false;
  let i = 0;
  const body = text.replace(/\r\n?/g, "\n").replace(/\n$/, "");
  while (i < body.length) {
    const ch = body[i] as string;
    if (quoted) {
      if (ch === '"' && body[i + 1] === '"') {
        cell += '"';
        i += 2;
        continue;
      }
      if (ch === '"') quoted = false;
      else cell += ch === "\n" ? "<br>" : ch;
      i++;
      continue;
    }
    if (ch === '"' && cell === "") quoted = true;
    else if (ch === "\t") {
      row.push(cell);
      cell = "";
    } else if (ch === "\n") {
      row.push(cell);
      rows.push(row);
      row = [];
      cell = "";
    } else cell += ch;
    i++;
  }
  row.push(cell);
  rows.push(row);
  return rows;
}

function jsonCells(json: string): string[][] | null {
  try {
    const value: unknown = JSON.parse(json);
    const cells = (value as { cells?: unknown } | null)?.cells;
    if (!Array.isArray(cells) || !cells.every((row) => Array.isArray(row) && row.every((c) => typeof c === "string"))) return null;
    return cells as string[][];
  } catch {
    return null;
  }
}

/**
 * The table with pasted cells written from `at` on, growing rows and columns as needed. The
 * program's own type is read first, then tab-separated text; null when neither gives cells.
 */
export function pasteCells(model: TableModel, at: Cell, data: { json?: string | null; text?: string | null }): TableModel | null {
  const cells = (data.json ? jsonCells(data.json) : null) ?? (data.text ? readTabSeparated(data.text) : null);
  if (cells === null || cells.length === 0) return null;
  const table = normalized(model);
  const rows = table.rows.map((row) => row.slice());
  const aligns = table.aligns.slice();
  cells.forEach((pasted, r) => {
    const target = at.row + r;
    while (rows.length <= target) rows.push(Array<string>(aligns.length).fill(""));
    pasted.forEach((text, c) => {
      const column = at.col + c;
      while (aligns.length <= column) {
        aligns.push("default");
        for (const row of rows) row.push("");
      }
      (rows[target] as string[])[column] = text.replace(/\t/g, " ").trim();
    });
  });
  return normalized({ indent: table.indent, rows, aligns });
}

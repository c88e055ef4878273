// A Markdown table as a model the editor's grid and its operations work on, and its text. The
// header is row 0; the delimiter row is no row but gives each column its alignment.
//
// Pure; callable from any thread.

export type Align = "left" | "center" | "right" | "default";

export interface TableModel {
  /** What stands before each line: the indentation of the list item a table sits in. */
  indent: string;
  /** Cell texts, the header first, with "|" literal and line breaks as they are meant. */
  rows: string[][];
  aligns: Align[];
}

/** The cells of one table line: split at unescaped bars, edge cells dropped, trimmed, "\|" read as "|". */
export function splitCells(line: string): string[] {
  const cells: string[] = [];
  let cell = "";
  for (let i = 0; i < line.length; i++) {
    const ch = line[i] as string;
    if (ch === "\\" && line[i + 1] === "|") {
      cell += "|";
      i++;
    } else if (ch === "|") {
      cells.push(cell);
      cell = "";
    } else cell += ch;
  }
  cells.push(cell);
  const trimmed = line.trim();
  if (trimmed.startsWith("|") && cells[0]?.trim() === "") cells.shift();
  if (trimmed.endsWith("|") && !trimmed.endsWith("\\|") && cells.length > 0 && cells[cells.length - 1]?.trim() === "") cells.pop();
  return cells.map((c) => c.trim());
}

const DELIMITER_CELL = /^:?-+:?$/;

/** The alignments of a delimiter row, or null when the line is none. */
export function readDelimiterRow(line: string): Align[] | null {
  if (!line.includes("-")) return null;
  const cells = splitCells(line);
  if (cells.length === 0 || !cells.every((c) => DELIMITER_CELL.test(c))) return null;
  return cells.map((c) => (c.startsWith(":") && c.endsWith(":") ? "center" : c.startsWith(":") ? "left" : c.endsWith(":") ? "right" : "default"));
}

/** The table written in `lines` (header, delimiter row, body rows), or null. */
export function parseTableLines(lines: readonly string[]): TableModel | null {
  const header = lines[0];
  const delimiter = lines[1];
  if (header === undefined || delimiter === undefined || !header.includes("|")) return null;
  const aligns = readDelimiterRow(delimiter);
  if (aligns === null) return null;
  const indent = /^[ \t]*/.exec(header)?.[0] ?? "";
  const rows = [splitCells(header), ...lines.slice(2).map(splitCells)];
  return normalized({ indent, rows, aligns });
}

/** The column count: the most of the alignments and every row's cells, at least 1. */
export function columnCount(model: Pick<TableModel, "rows" | "aligns">): number {
  return Math.max(1, model.aligns.length, ...model.rows.map((r) => r.length));
}

/** Short rows padded with empty cells and an alignment for every column. */
export function normalized(model: TableModel): TableModel {
  const n = columnCount(model);
  return {
    indent: model.indent,
    rows: model.rows.map((row) => [...row, ...Array<string>(Math.max(0, n - row.length)).fill("")]),
    aligns: [...model.aligns, ...Array<Align>(Math.max(0, n - model.aligns.length)).fill("default")],
  };
}

/** A cell's text as written back: line breaks as "<br>", "|" escaped. */
export function writtenCell(text: string): string {
  return text.replace(/\r\n|\r|\n/g, "<br>").replace(/\|/g, "\\|");
}

const MIN_WIDTH = 3;

function pad(text: string, width: number, align: Align): string {
  const space = width - [...text].length;
  if (space <= 0) return text;
  if (align === "right") return " ".repeat(space) + text;
  if (align === "center") {
    const left = Math.floor(space / 2);
    return " ".repeat(left) + text + " ".repeat(space - left);
  }
  return text + " ".repeat(space);
}

/** The table's text: columns as wide as their widest cell (at least 3), cells padded by alignment. */
export function writeTable(model: TableModel): string {
  const table = normalized(model);
  const cells = table.rows.map((row) => row.map(writtenCell));
  const widths = table.aligns.map((_, c) => Math.max(MIN_WIDTH, ...cells.map((row) => [...(row[c] as string)].length)));
  const line = (row: readonly string[]): string => table.indent + "| " + row.map((cell, c) => pad(cell, widths[c] as number, table.aligns[c] as Align)).join(" | ") + " |";
  const delimiter =
    table.indent +
    "| " +
    table.aligns
      .map((align, c) => {
        const width = widths[c] as number;
        const start = align === "left" || align === "center" ? ":" : "-";
        const end = align === "right" || align === "center" ? ":" : "-";
        return start + "-".repeat(width - 2) + end;
      })
      .join(" | ") +
    " |";
  const [header, ...body] = cells;
  return [line(header as string[]), delimiter, ...body.map(line)].join("\n");
}

/** A rows × columns table of empty cells. */
export function emptyTable(rows: number, columns: number, indent = ""): TableModel {
  return { indent, rows: Array.from({ length: rows }, () => Array<string>(columns).fill("")), aligns: Array<Align>(columns).fill("default") };
}

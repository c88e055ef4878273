// The shelf tree: a virtualised list of the tree's rows with a keyboard caret (roving focus),
// rows that open and close, and inline editing of a row's name or of a new folder's name.
//
// Only the rows in view (and a few around) are in the document, so a shelf of ten thousand
// notes draws as fast as one of fifty.

import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";

import type { TreeRow } from "../../app/shelf/tree/types";
import { caretIndex, caretKeyOf, edgeCaret, isCaretRow, isExpandable, labelOf, moveCaret, parentRow } from "./treeNav";

export const ROW_HEIGHT = 28;
const OVERSCAN = 8;

/// A name being typed: a row being renamed, or a new folder under a parent row.
export type Editing =
  | { kind: "rename"; key: string; text: string }
  /// A new folder's name field under the row `afterKey`; `parentId` when the folder goes somewhere
  /// other than the caret's folder, `acknowledge` the refused changes that making it puts right.
  | { kind: "newFolder"; afterKey: string; indent: number; text: string; parentId?: string | null; acknowledge?: readonly string[] };

export interface TreeViewProps {
  rows: readonly TreeRow[];
  caret: string | null;
  onCaret: (key: string) => void;
  onToggle: (row: TreeRow, open?: boolean) => void;
  onOpen: (row: TreeRow) => void;
  /// F2 on a row that can be renamed.
  onStartRename: (row: TreeRow) => void;
  editing: Editing | null;
  onEditText: (text: string) => void;
  onEditDone: (commit: boolean) => void;
  /// Shift+Enter: shows the row's note in the peek beside the page.
  onPeek?: (row: TreeRow) => void;
  /// The key of the row whose page is open.
  openKey: string | null;
}

type Shown = { kind: "row"; row: TreeRow } | { kind: "draft"; indent: number };

/// Stroke drawings of the row kinds, 16 units square: drawn by the page, never a font's glyph.
const ICONS: Readonly<Record<string, string>> = {
  allNotes: "M3 3h10v10H3z M5.5 6h5 M5.5 8.5h5 M5.5 11h3",
  bookmarks: "M8 2.5l1.7 3.4 3.8.5-2.8 2.6.7 3.7L8 10.9l-3.4 1.8.7-3.7-2.8-2.6 3.8-.5z",
  recent: "M8 2.5a5.5 5.5 0 1 0 0 11a5.5 5.5 0 1 0 0-11z M8 5v3.2l2.2 1.4",
  trash: "M3 4.5h10 M6.5 4.5V3h3v1.5 M4.5 4.5l.7 8.5h5.6l.7-8.5",
  folder: "M2.5 4.5h4l1.2 1.5h5.8v6.5h-11z",
  library: "M3 3h10v10H3z M3 6.5h10 M3 9.8h10 M6.5 6.5V13",
  note: "M4 2.5h5.5L12 5v8.5H4z M9.5 2.5V5H12 M6 8h4 M6 10.5h4",
  alias: "M4 2.5h5.5L12 5v8.5H4z M6.5 10.5l3-3 M7 7.5h2.5V10",
  file: "M4 2.5h5.5L12 5v8.5H4z M9.5 2.5V5H12",
  action: "M9 2.5L4.5 9H8l-1 4.5L11.5 7H8z",
  view: "M2.5 4h11v8h-11z M2.5 7h11 M6.5 4v8",
  rescued: "M8 2.5l4.5 2v3.5c0 3-2.2 4.8-4.5 5.5-2.3-.7-4.5-2.5-4.5-5.5V4.5z",
};

function iconOf(row: TreeRow): string | undefined {
  switch (row.kind) {
    case "folder":
      return row.library === true ? "library" : "folder";
    case "folderShortcut":
      return typeof row.record["library"] === "string" && row.record["library"] !== "" ? "library" : "folder";
    case "note":
      return row.alias !== undefined || row.target !== undefined ? "alias" : "note";
    case "libraryView":
      return "view";
    case "section":
    case "listing":
    case "filterEmpty":
      return undefined;
    default:
      return row.kind;
  }
}

function RowIcon({ row }: { row: TreeRow }) {
  const name = iconOf(row);
  const path = name === undefined ? undefined : ICONS[name];
  return (
    <svg className="tree-glyph" viewBox="0 0 16 16" width="16" height="16" aria-hidden="true" focusable="false">
      {path === undefined ? null : <path d={path} fill="none" stroke="currentColor" strokeWidth="1.2" strokeLinejoin="round" strokeLinecap="round" />}
    </svg>
  );
}

export function TreeView(props: TreeViewProps) {
  const { rows, caret, onCaret, onToggle, onOpen, onStartRename, editing, onEditText, onEditDone, openKey, onPeek } = props;
  const box = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(600);
  const focusWanted = useRef(false);

  // The list as drawn: the tree's rows with the new folder's name field after its parent.
  const shown: Shown[] = [];
  for (const row of rows) {
    shown.push({ kind: "row", row });
    if (editing?.kind === "newFolder" && caretKeyOf(row) === editing.afterKey) shown.push({ kind: "draft", indent: editing.indent });
  }

  useLayoutEffect(() => {
    const el = box.current;
    if (el === null) return;
    setHeight(el.clientHeight || 600);
    const observer = new ResizeObserver(() => setHeight(el.clientHeight || 600));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const caretAt = caretIndex(rows, caret);
  const caretKey = caretAt >= 0 ? caretKeyOf(rows[caretAt] as TreeRow) : null;
  const caretShownAt = shown.findIndex((s) => s.kind === "row" && caretKeyOf(s.row) === caretKey);

  // Keep the caret row in view when the caret moves by keyboard, then give it focus.
  useLayoutEffect(() => {
    const el = box.current;
    if (el === null || caretShownAt < 0 || !focusWanted.current) return;
    const top = caretShownAt * ROW_HEIGHT;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + ROW_HEIGHT > el.scrollTop + el.clientHeight) el.scrollTop = top + ROW_HEIGHT - el.clientHeight;
    setScrollTop(el.scrollTop);
  }, [caretShownAt, caretKey]);
  // A name typed and done gives the focus back to the caret's row.
  const wasEditing = useRef(false);
  if (wasEditing.current && editing === null) {
    const active = typeof document === "undefined" ? null : document.activeElement;
    if (active === null || active === document.body || box.current?.contains(active) === true) focusWanted.current = true;
  }
  wasEditing.current = editing !== null;

  useEffect(() => {
    // A name being typed keeps the focus.
    if (!focusWanted.current || caretKey === null || editing !== null) return;
    const target = box.current?.querySelector<HTMLElement>(`[data-caret-key="${CSS.escape(caretKey)}"]`);
    if (target !== null && target !== undefined && document.activeElement !== target) target.focus({ preventScroll: true });
  });

  const first = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(shown.length, Math.ceil((scrollTop + height) / ROW_HEIGHT) + OVERSCAN);
  // The caret row stays in the document even when scrolled away, so focus never falls out.
  const windowed = shown.slice(first, last).map((s, i) => ({ s, at: first + i }));
  if (caretShownAt >= 0 && (caretShownAt < first || caretShownAt >= last)) windowed.push({ s: shown[caretShownAt] as Shown, at: caretShownAt });

  const move = (key: string | null) => {
    if (key === null) return;
    focusWanted.current = true;
    onCaret(key);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (editing !== null || event.nativeEvent.isComposing) return;
    const row = rows[caretAt];
    const page = Math.max(1, Math.floor(height / ROW_HEIGHT) - 1);
    let handled = true;
    switch (event.key) {
      case "ArrowDown":
        move(moveCaret(rows, caretKey, 1));
        break;
      case "ArrowUp":
        move(moveCaret(rows, caretKey, -1));
        break;
      case "PageDown":
        move(moveCaret(rows, caretKey, page));
        break;
      case "PageUp":
        move(moveCaret(rows, caretKey, -page));
        break;
      case "Home":
        move(edgeCaret(rows, "first"));
        break;
      case "End":
        move(edgeCaret(rows, "last"));
        break;
      case "ArrowRight":
        if (row !== undefined && isExpandable(row)) {
          if (!row.expanded) onToggle(row, true);
          else move(moveCaret(rows, caretKey, 1));
        }
        break;
      case "ArrowLeft":
        if (row !== undefined && isExpandable(row) && row.expanded) onToggle(row, false);
        else {
          const up = parentRow(rows, caretAt);
          if (up !== undefined) move(caretKeyOf(up));
        }
        break;
      case "Enter":
        if (row !== undefined && event.shiftKey && onPeek !== undefined) onPeek(row);
        else if (row !== undefined) onOpen(row);
        break;
      case " ":
        if (row !== undefined && isExpandable(row)) onToggle(row);
        else if (row !== undefined) onOpen(row);
        break;
      case "F2":
        if (row !== undefined) onStartRename(row);
        break;
      default:
        handled = false;
    }
    if (handled) {
      event.preventDefault();
      event.stopPropagation();
    }
  };

  return (
    <div
      ref={box}
      className="tree"
      role="tree"
      aria-label="Shelf contents"
      tabIndex={-1}
      onScroll={(event) => setScrollTop(event.currentTarget.scrollTop)}
      onKeyDown={onKeyDown}
      onFocus={(event) => {
        // Only the rows themselves: a name field inside the tree keeps its own focus.
        if ((event.target as HTMLElement).getAttribute("role") === "treeitem") focusWanted.current = true;
      }}
      onBlur={(event) => {
        if (!event.currentTarget.contains(event.relatedTarget as Node | null)) focusWanted.current = false;
      }}
    >
      <div className="tree-space" style={{ height: shown.length * ROW_HEIGHT }}>
        {windowed.map(({ s, at }) => {
          const style = { top: at * ROW_HEIGHT, height: ROW_HEIGHT, paddingInlineStart: 8 + s_indent(s) * 14 };
          if (s.kind === "draft") {
            return (
              <div key="\0draft" className="tree-row tree-row-editing" style={style} role="treeitem" aria-level={s.indent <= 1 ? 1 : s.indent} aria-selected={false}>
                <svg className="tree-glyph" viewBox="0 0 16 16" width="16" height="16" aria-hidden="true" focusable="false">
                  <path d={ICONS["folder"]} fill="none" stroke="currentColor" strokeWidth="1.2" strokeLinejoin="round" />
                </svg>
                <NameField label="New folder name" text={editing?.text ?? ""} onText={onEditText} onDone={onEditDone} />
              </div>
            );
          }
          const row = s.row;
          const key = caretKeyOf(row);
          const isCaret = key === caretKey;
          if (!isCaretRow(row)) {
            return (
              <div key={key + at} className={"tree-row tree-row-quiet tree-row-" + row.kind} style={style} role="treeitem" aria-level={row.indent <= 1 ? 1 : row.indent} aria-disabled="true" aria-selected={false} aria-label={labelOf(row)}>
                {row.kind === "listing" ? <span className="tree-skeleton" aria-hidden="true" /> : <span aria-hidden="true">{labelOf(row)}</span>}
              </div>
            );
          }
          const renaming = editing?.kind === "rename" && editing.key === key;
          const count = "count" in row && row.kind !== "allNotes" ? row.count : undefined;
          // The tree's own key handler moves the caret and opens rows; a click is the pointer's way.
          return (
            // eslint-disable-next-line jsx-a11y/click-events-have-key-events
            <div
              key={key}
              data-caret-key={key}
              className={"tree-row tree-row-" + row.kind + (isCaret ? " tree-row-caret" : "") + (openKey !== null && key === openKey ? " tree-row-open" : "") + (row.indent === 0 ? " tree-row-top" : "")}
              style={style}
              role="treeitem"
              aria-level={row.indent <= 1 ? 1 : row.indent}
              aria-expanded={isExpandable(row) ? row.expanded : undefined}
              aria-selected={isCaret}
              aria-current={openKey !== null && key === openKey ? "page" : undefined}
              tabIndex={isCaret ? 0 : -1}
              onClick={() => {
                onCaret(key);
                if (isExpandable(row) && row.kind !== "folder") onToggle(row);
                else onOpen(row);
              }}
              onDoubleClick={() => onStartRename(row)}
            >
              {isExpandable(row) ? (
                // A pointer's way to open a library without opening its page; keys do it with the arrows on the row.
                <span
                  className={"tree-twisty" + (row.expanded ? " tree-twisty-open" : "")}
                  aria-hidden="true"
                  onClick={(event) => {
                    event.stopPropagation();
                    onCaret(key);
                    onToggle(row);
                  }}
                >
                  ›
                </span>
              ) : (
                <span className="tree-twisty" aria-hidden="true" />
              )}
              <RowIcon row={row} />
              {renaming ? (
                <NameField label={"Rename " + labelOf(row)} text={editing.text} onText={onEditText} onDone={onEditDone} />
              ) : (
                <span className="tree-label">{labelOf(row)}</span>
              )}
              {count !== undefined && count > 0 ? (
                <span className="tree-count" aria-label={count + (count === 1 ? " item" : " items")}>
                  {count.toLocaleString("en-US")}
                </span>
              ) : null}
            </div>
          );
        })}
      </div>
    </div>
  );
}

function s_indent(s: Shown): number {
  return s.kind === "draft" ? s.indent : s.row.indent;
}

function NameField({ label, text, onText, onDone }: { label: string; text: string; onText: (text: string) => void; onDone: (commit: boolean) => void }) {
  const input = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  const finish = (commit: boolean) => {
    if (done.current) return;
    done.current = true;
    onDone(commit);
  };
  return (
    <input
      ref={input}
      className="tree-name-field"
      aria-label={label}
      value={text}
      onChange={(event) => onText(event.target.value)}
      onKeyDown={(event) => {
        event.stopPropagation();
        if (event.nativeEvent.isComposing) return;
        if (event.key === "Enter") {
          event.preventDefault();
          finish(true);
        } else if (event.key === "Escape") {
          event.preventDefault();
          finish(false);
        }
      }}
      onBlur={() => finish(true)}
      onClick={(event) => event.stopPropagation()}
      onDoubleClick={(event) => event.stopPropagation()}
    />
  );
}

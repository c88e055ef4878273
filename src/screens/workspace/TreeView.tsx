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
export type Editing = { kind: "rename"; key: string; text: string } | { kind: "newFolder"; afterKey: string; indent: number; text: string };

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
  /// The key of the row whose page is open.
  openKey: string | null;
}

type Shown = { kind: "row"; row: TreeRow } | { kind: "draft"; indent: number };

function glyphOf(row: TreeRow): string {
  switch (row.kind) {
    case "allNotes":
      return "▤";
    case "bookmarks":
      return "★";
    case "recent":
      return "◷";
    case "trash":
      return "🗑";
    case "folder":
      return row.library === true ? "▦" : "▸";
    case "folderShortcut":
      return "▸";
    case "note":
      return row.alias !== undefined || row.target !== undefined ? "↗" : "≡";
    case "file":
      return "◫";
    case "action":
      return "⚡";
    case "libraryView":
      return "▥";
    case "rescued":
      return "⛑";
    default:
      return "";
  }
}

export function TreeView(props: TreeViewProps) {
  const { rows, caret, onCaret, onToggle, onOpen, onStartRename, editing, onEditText, onEditDone, openKey } = props;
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
  useEffect(() => {
    if (!focusWanted.current || caretKey === null) return;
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
        if (row !== undefined) onOpen(row);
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
      onFocus={() => {
        focusWanted.current = true;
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
              <div key="\0draft" className="tree-row tree-row-editing" style={style} role="none">
                <span className="tree-glyph" aria-hidden="true">
                  ▸
                </span>
                <NameField label="New folder name" text={editing?.text ?? ""} onText={onEditText} onDone={onEditDone} />
              </div>
            );
          }
          const row = s.row;
          const key = caretKeyOf(row);
          const isCaret = key === caretKey;
          if (!isCaretRow(row)) {
            return (
              <div key={key + at} className={"tree-row tree-row-quiet tree-row-" + row.kind} style={style} role="none">
                {row.kind === "listing" ? <span className="tree-skeleton" aria-hidden="true" /> : <span>{labelOf(row)}</span>}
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
              <span className="tree-glyph" aria-hidden="true">
                {glyphOf(row)}
              </span>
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

// The facade's undo queries: `undo.place` (a place's steps, busy, notice and error) and
// `workspace.undoMenu` (the top steps the menu shows), both followed as the histories change.
//
// Single-threaded: the page's event loop.

import { histories, SHELF_PLACE } from "../../../lib/history";
import type { ObservedQuery, QueryAnswer, Scope } from "../types";
import { followHistories, pagePlace, undoMenu } from "./undo";

function whereOf(args: unknown): "shelf" | "page" | undefined {
  const where = args !== null && typeof args === "object" ? (args as { where?: unknown }).where : undefined;
  return where === "shelf" || where === "page" ? where : undefined;
}

function placeAnswer(args: unknown, scope: Scope): QueryAnswer {
  const asked = args !== null && typeof args === "object" ? (args as { place?: unknown }).place : undefined;
  const place = typeof asked === "string" && asked !== "" ? asked : (pagePlace(scope.shelfId) ?? SHELF_PLACE);
  const s = histories.state(scope.shelfId, place);
  const out: QueryAnswer = { status: "available", place, undo: s.undo.map((x) => ({ stepId: x.stepId, label: x.label })), redo: s.redo.map((x) => ({ stepId: x.stepId, label: x.label })), busy: s.busy };
  if (s.notice !== undefined) out.notice = s.notice;
  if (s.error !== undefined) out.error = s.error;
  return out;
}

function menuAnswer(args: unknown, scope: Scope): QueryAnswer {
  const where = whereOf(args);
  if (where === undefined) return { status: "unavailable", reason: "bad_args" };
  const m = undoMenu(scope.shelfId, where);
  const out: QueryAnswer = { status: "available", undo: m.undo, redo: m.redo, busy: m.busy, rows: m.rows };
  if (m.notice !== undefined) out.notice = m.notice;
  if (m.error !== undefined) out.error = m.error;
  return out;
}

const follow = (_args: unknown, _ports: unknown, _scope: Scope, onChange: () => void): (() => void) => followHistories(onChange);

export const UNDO_QUERIES: Readonly<Record<string, ObservedQuery>> = Object.freeze({
  "undo.place": { query: (args, _ports, scope) => placeAnswer(args, scope), subscribe: follow },
  "workspace.undoMenu": { query: (args, _ports, scope) => menuAnswer(args, scope), subscribe: follow },
});

// The desk's pages by the kind of place the route opens: the workspace shows the page
// registered for the route's kind, and a placeholder for kinds no page is registered for yet.
// A screen registers its page here from its own module (say the note page for "note"), so the
// workspace never needs to know each page.
//
// The page's event loop.

import type { ComponentType } from "react";

import type { ShelfApplication } from "../../app/shelf";
import type { ShelfPlace } from "../../lib/nav/paths";

/// The kinds of place a desk page stands for: a record's page, the folder list, rescued
/// entries, or the shelf's home (all notes).
export type DeskKind = ShelfPlace["kind"];

export interface DeskPageProps {
  readonly shelfId: string;
  /// The shelf's facade for this session: every read and change of the shelf goes through it.
  readonly app: ShelfApplication;
  /// The route's place: its kind and the record's id.
  readonly place: ShelfPlace;
  /// The route's query text ("?proto=true&folder=…" for a new note).
  readonly search: string;
}

const pages = new Map<DeskKind, ComponentType<DeskPageProps>>();
const listeners = new Set<() => void>();

/// Registers the page of a kind (a later registration replaces an earlier one).
export function registerDeskPage(kind: DeskKind, page: ComponentType<DeskPageProps>): void {
  pages.set(kind, page);
  for (const listener of [...listeners]) listener();
}

export function deskPageFor(kind: DeskKind): ComponentType<DeskPageProps> | undefined {
  return pages.get(kind);
}

/// Hears registrations (a page module loaded after the workspace mounted).
export function onDeskPages(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/// What a tool in the shelf pane's header is given (undo and redo buttons, say).
export interface PaneToolProps {
  readonly shelfId: string;
  readonly app: ShelfApplication;
}

const tools: { id: string; Tool: ComponentType<PaneToolProps> }[] = [];

/// Adds a tool to the shelf pane's header, before the New note and New folder buttons, in
/// the order tools register; a tool registered again under its id replaces itself.
export function registerPaneTool(id: string, Tool: ComponentType<PaneToolProps>): void {
  const at = tools.findIndex((t) => t.id === id);
  if (at >= 0) tools[at] = { id, Tool };
  else tools.push({ id, Tool });
  for (const listener of [...listeners]) listener();
}

export function paneTools(): readonly { id: string; Tool: ComponentType<PaneToolProps> }[] {
  return tools;
}

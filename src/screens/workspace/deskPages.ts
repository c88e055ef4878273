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

// Pages fetched on first use: a page whose script is large and which the first screen does not
// show (the note page carries the editor) is kept out of the page's first script. The desk shows
// the placeholder until it arrives; once the first screen has settled it is fetched ahead.

const loaders = new Map<DeskKind, () => Promise<ComponentType<DeskPageProps>>>();
const loading = new Map<DeskKind, Promise<void>>();
let warming = false;

/// How long after the workspace first shows that pages not asked for yet are fetched ahead: a
/// page's script is parsed in one long task, which must not land on the first screen's frames.
export const WARM_AFTER_MS = 1_500;

/// Registers how a kind's page is fetched when it is first needed.
export function registerDeskPageLoader(kind: DeskKind, load: () => Promise<ComponentType<DeskPageProps>>): void {
  loaders.set(kind, load);
}

/// Fetches and registers a kind's page when it is not here yet; one fetch at a time, and a failed
/// fetch is forgotten, so the next ask fetches again.
export function loadDeskPage(kind: DeskKind): Promise<void> {
  if (pages.has(kind)) return Promise.resolve();
  const load = loaders.get(kind);
  if (load === undefined) return Promise.resolve();
  let pending = loading.get(kind);
  if (pending === undefined) {
    pending = load()
      .then((page) => {
        if (!pages.has(kind)) registerDeskPage(kind, page);
      })
      .finally(() => loading.delete(kind));
    loading.set(kind, pending);
  }
  return pending;
}

/// Fetches ahead, once per page, every page with a loader, a while after the first screen showed.
export function warmDeskPagesLater(log: (...parts: unknown[]) => void = console.error): void {
  if (warming) return;
  warming = true;
  const warm = () => {
    for (const kind of loaders.keys()) void loadDeskPage(kind).catch((error: unknown) => log("A page could not be fetched ahead", kind, error));
  };
  setTimeout(() => {
    const idle = (globalThis as { requestIdleCallback?: (fn: () => void, options?: { timeout: number }) => number }).requestIdleCallback;
    if (typeof idle === "function") idle(warm, { timeout: WARM_AFTER_MS });
    else warm();
  }, WARM_AFTER_MS);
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

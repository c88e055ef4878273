// The settings panel's state for the page: closed, open, or open on a section by the location's
// query. One value with its listeners; the panel and the account menu share it.

import type { PanelState, SectionId } from "./panel";

export interface PanelView {
  readonly state: PanelState;
  /// The section the panel was asked to show, if any.
  readonly section: SectionId | null;
}

const CLOSED: PanelView = Object.freeze({ state: "closed", section: null });

export class PanelStore {
  private view: PanelView = CLOSED;
  private readonly listeners = new Set<() => void>();

  getSnapshot = (): PanelView => this.view;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  open(state: Exclude<PanelState, "closed"> = "open", section: SectionId | null = null): void {
    this.set(Object.freeze({ state, section }));
  }

  close(): void {
    this.set(CLOSED);
  }

  private set(view: PanelView): void {
    this.view = view;
    for (const listener of Array.from(this.listeners)) listener();
  }
}

/// The page's one panel.
export const settingsPanel = new PanelStore();

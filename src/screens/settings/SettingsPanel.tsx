// The settings panel: one modal over the page with the sections in their fixed order, as
// vertical tabs beside the chosen section when the layout is "split", else a list that opens one
// section at a time with "Back to settings". The panel and an open section each stand on a
// history entry of their own, so Back closes them; Escape closes the panel unless a section's
// dialog is open (the dialog takes its own Escape).

import { useEffect, useId, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { useLocation } from "react-router-dom";

import { openingSection, shownSections, type PanelState, type Section, type SectionId } from "../../app/settings/panel";
import { settingsPanel } from "../../app/settings/panelState";
import { layerState, LAYER_PREFIX } from "../../lib/nav/historyFlags";
import { useAccount, useObserved } from "../account/useAccount";
import { AccountSection } from "./AccountSection";
import { useDesk } from "./hooks";
import { AboutSection, DeletedSection, DeviceSection, PlanSection, UsageSection } from "./InfoSections";
import { MirrorSection } from "./MirrorSection";
import { DisplaySection, PreferencesSection } from "./PreferenceSections";

import "./settings.css";

const PANEL_LAYER = 1;
const SECTION_LAYER = 2;
const FOCUSABLE = "input:not([disabled]), button:not([disabled]), [href], summary, [tabindex]:not([tabindex='-1'])";

function onLayer(layer: number): boolean {
  const state = window.history.state as Record<string, unknown> | null;
  return state !== null && typeof state === "object" && state[`${LAYER_PREFIX}${layer}`] === true;
}

function pushLayer(layer: number): void {
  if (!onLayer(layer)) window.history.pushState(layerState(window.history.state, layer), "");
}

function shelfIdOfPath(pathname: string): string | null {
  const match = /^\/s\/([^/]+)/.exec(pathname);
  return match ? decodeURIComponent(match[1]!) : null;
}

export function SettingsPanel({ state, asked }: { state: Exclude<PanelState, "closed">; asked: SectionId | null }) {
  const app = useAccount();
  // The layout the panel opened in holds while it is open: a zoom chosen in it would otherwise
  // rebuild the panel under the person's focus.
  const [desk] = useState(useDesk());
  const location = useLocation();
  const listing = useObserved(app.observeShelfListing());
  const deleted = useObserved(app.observeDeletedShelves());
  const mirrorRows = useObserved(app.observeLocalCopies());
  const shelfId = shelfIdOfPath(location.pathname);
  const signedIn = listing.status === "listed";
  const deviceShelfOpen = shelfId !== null && app.isDeviceShelf({ shelfId }) === true;
  const sections = shownSections({
    versionsCacheAvailable: false,
    deviceShelfOpen,
    mirrorAvailable: mirrorRows.length > 0,
    signedIn,
    signInPossible: true,
    deletedCount: deleted.length,
    openedOn: asked,
  });
  const [chosen, setChosen] = useState<SectionId | null>(() => (desk === "split" || state !== "open" || asked !== null ? openingSection(state, sections, asked) : null));
  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();

  // The panel stands on its own history entry: leaving it (Back) closes the panel.
  useEffect(() => {
    pushLayer(PANEL_LAYER);
    const onPop = () => {
      if (!onLayer(PANEL_LAYER)) settingsPanel.close();
      else if (!onLayer(SECTION_LAYER)) setChosen((now) => (document.documentElement.dataset.desk === "stack" ? null : now));
    };
    window.addEventListener("popstate", onPop);
    return () => window.removeEventListener("popstate", onPop);
  }, []);

  // Focus comes in on open and goes back to what had it when the panel closes.
  useLayoutEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const root = box.current;
    (root?.querySelector<HTMLElement>("[role=tab][aria-selected=true]") ?? root?.querySelector<HTMLElement>(FOCUSABLE))?.focus();
    return () => before?.focus();
  }, []);

  const close = () => {
    if (onLayer(SECTION_LAYER)) window.history.go(-2);
    else if (onLayer(PANEL_LAYER)) window.history.back();
    else settingsPanel.close();
  };

  const openSection = (id: SectionId) => {
    setChosen(id);
    if (desk === "stack") pushLayer(SECTION_LAYER);
  };

  const backToList = () => {
    if (onLayer(SECTION_LAYER)) window.history.back();
    else setChosen(null);
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Escape") {
      event.preventDefault();
      close();
      return;
    }
    if (event.key !== "Tab" || box.current === null) return;
    const items = [...box.current.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((e) => e.tabIndex >= 0 && (e.getClientRects().length > 0 || e === document.activeElement));
    if (items.length === 0) return;
    const first = items[0]!;
    const last = items[items.length - 1]!;
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  };

  // Keys are heard on the panel itself: Escape closes it (a section's dialog takes its own
  // Escape first), and Tab stays inside it.
  const keys = useRef(onKeyDown);
  keys.current = onKeyDown;
  useEffect(() => {
    const root = box.current;
    if (root === null) return;
    const listener = (event: KeyboardEvent) => keys.current(event);
    root.addEventListener("keydown", listener);
    return () => root.removeEventListener("keydown", listener);
  }, []);

  const current = chosen !== null && sections.some((s) => s.id === chosen) ? chosen : desk === "split" ? (sections[0]?.id ?? null) : null;
  const body = (id: SectionId) => <SectionBody id={id} closeDialogAsked={state === "delete-account"} deviceShelfOpen={deviceShelfOpen} />;

  return (
    <div className="settings-backdrop">
      <div ref={box} className={`settings-panel settings-${desk}`} role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <header className="settings-header">
          <h2 id={titleId}>Settings</h2>
          <button type="button" className="button" onClick={close}>
            Close
          </button>
        </header>
        {desk === "split" ? (
          <SplitSections sections={sections} current={current} onChoose={setChosen} render={body} />
        ) : current === null ? (
          <ul className="settings-list">
            {sections.map((section) => (
              <li key={section.id}>
                <button type="button" className="settings-list-item" onClick={() => openSection(section.id)}>
                  {section.title}
                </button>
              </li>
            ))}
          </ul>
        ) : (
          <section className="settings-stacked" aria-labelledby={`settings-title-${current}`}>
            <button type="button" className="button settings-back" onClick={backToList}>
              Back to settings
            </button>
            <h3 id={`settings-title-${current}`} className="settings-section-title">
              {sections.find((s) => s.id === current)?.title}
            </h3>
            {body(current)}
          </section>
        )}
      </div>
    </div>
  );
}

function SplitSections({ sections, current, onChoose, render }: { sections: readonly Section[]; current: SectionId | null; onChoose: (id: SectionId) => void; render: (id: SectionId) => ReactNode }) {
  const list = useRef<HTMLDivElement>(null);
  const onKeyDown = (event: KeyboardEvent) => {
    const index = sections.findIndex((s) => s.id === current);
    let next = -1;
    if (event.key === "ArrowDown") next = (index + 1) % sections.length;
    else if (event.key === "ArrowUp") next = (index - 1 + sections.length) % sections.length;
    else if (event.key === "Home") next = 0;
    else if (event.key === "End") next = sections.length - 1;
    if (next < 0) return;
    event.preventDefault();
    const id = sections[next]!.id;
    onChoose(id);
    list.current?.querySelector<HTMLElement>(`#settings-tab-${id}`)?.focus();
  };
  const keys = useRef(onKeyDown);
  keys.current = onKeyDown;
  useEffect(() => {
    const root = list.current;
    if (root === null) return;
    const listener = (event: KeyboardEvent) => keys.current(event);
    root.addEventListener("keydown", listener);
    return () => root.removeEventListener("keydown", listener);
  }, []);
  return (
    <div className="settings-split-body">
      <div ref={list} className="settings-tabs" role="tablist" aria-orientation="vertical" aria-label="Settings sections">
        {sections.map((section) => (
          <button
            key={section.id}
            id={`settings-tab-${section.id}`}
            type="button"
            role="tab"
            aria-selected={section.id === current}
            aria-controls={`settings-tabpanel-${section.id}`}
            tabIndex={section.id === current ? 0 : -1}
            className="settings-tab"
            onClick={() => onChoose(section.id)}
          >
            {section.title}
          </button>
        ))}
      </div>
      {current === null ? null : (
        <div id={`settings-tabpanel-${current}`} className="settings-tabpanel" role="tabpanel" aria-labelledby={`settings-tab-${current}`} data-section={current}>
          {render(current)}
        </div>
      )}
    </div>
  );
}

function SectionBody({ id, closeDialogAsked, deviceShelfOpen }: { id: SectionId; closeDialogAsked: boolean; deviceShelfOpen: boolean }) {
  switch (id) {
    case "display":
      return <DisplaySection />;
    case "device":
      return <DeviceSection deviceShelfOpen={deviceShelfOpen} />;
    case "mirror":
      return <MirrorSection />;
    case "you":
      return <PreferencesSection />;
    case "account":
      return <AccountSection closeDialogAsked={closeDialogAsked} />;
    case "plan":
      return <PlanSection />;
    case "usage":
      return <UsageSection />;
    case "deleted":
      return <DeletedSection />;
    case "about":
      return <AboutSection />;
  }
}

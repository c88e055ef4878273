// The note page's menu: typewriter and source mode, text size, find, copying the note, the note
// panel's tabs, discarding a note not made yet, and the counts of the body at its foot. A menu
// in the ARIA sense: arrow keys move among the entries, Escape closes it and focus returns to
// its button; choosing an entry or clicking outside closes it.

import { useEffect, useRef, useState, useSyncExternalStore } from "react";

import { countsText, measureText } from "../../app/noteSession/editorModel";
import type { NoteSession } from "../../app/noteSession/session";
import type { ShelfApplication } from "../../app/shelf";
import type { PanelTab } from "./NotePanel";

interface Props {
  app: ShelfApplication;
  session: NoteSession;
  proto: boolean;
  source: boolean;
  typewriterMode: boolean;
  zoom: number;
  pill: { source: boolean } | undefined;
  onTypewriter: () => void;
  onSource: () => void;
  onZoom: (delta: number) => void;
  onFind: () => void;
  onPanel: (tab: PanelTab) => void;
  onDiscard: () => void;
}

/** How long "Copied" shows before the menu closes. */
const COPIED_MS = 900;

export function NoteMenu(props: Props) {
  const { session, proto, source, typewriterMode, zoom, pill } = props;
  const [open, setOpen] = useState(false);
  const [copied, setCopied] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const snap = useSyncExternalStore(session.subscribe, session.getSnapshot);

  const close = (refocus = true) => {
    setOpen(false);
    setCopied(false);
    if (refocus) button.current?.focus();
  };

  useEffect(() => {
    if (!open) return;
    list.current?.querySelector<HTMLElement>("[role=menuitem]")?.focus();
    const onDown = (event: PointerEvent) => {
      const target = event.target as Node;
      if (!list.current?.contains(target) && !button.current?.contains(target)) close(false);
    };
    document.addEventListener("pointerdown", onDown);
    return () => document.removeEventListener("pointerdown", onDown);
  }, [open]);

  const choose = (run: () => void) => () => {
    close();
    run();
  };

  const onKeyDown = (event: React.KeyboardEvent) => {
    const items = [...(list.current?.querySelectorAll<HTMLElement>("[role=menuitem]") ?? [])];
    const at = items.indexOf(document.activeElement as HTMLElement);
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      close();
    } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const next = items[(at + (event.key === "ArrowDown" ? 1 : items.length - 1)) % items.length];
      next?.focus();
    } else if (event.key === "Home" || event.key === "End") {
      event.preventDefault();
      (event.key === "Home" ? items[0] : items[items.length - 1])?.focus();
    } else if (event.key === "Tab") close(false);
  };

  const copy = () => {
    void navigator.clipboard?.writeText(session.readSource("draft")).then(
      () => {
        setCopied(true);
        setTimeout(() => close(), COPIED_MS);
      },
      () => close(),
    );
  };

  const counts = countsText(measureText(snap.draft.content));

  return (
    <div className="note-menu">
      <button ref={button} type="button" className="note-tool" aria-haspopup="menu" aria-expanded={open} aria-controls="note-menu-list" onClick={() => (open ? close() : setOpen(true))}>
        Page menu
      </button>
      {open ? (
        // The keys are the menu's own: its entries are the focusable parts.
        <div ref={list} className="note-menu-popup">
        {/* eslint-disable-next-line jsx-a11y/interactive-supports-focus */}
        <div id="note-menu-list" className="note-menu-list" role="menu" aria-label="Page menu" onKeyDown={onKeyDown}>
          <button type="button" role="menuitem" tabIndex={-1} onClick={choose(props.onTypewriter)}>
            {typewriterMode ? "Exit typewriter mode" : "Typewriter mode"}
          </button>
          {pill?.source !== false ? (
            <button type="button" role="menuitem" tabIndex={-1} onClick={choose(props.onSource)}>
              {source ? "Exit source mode" : "Source mode"}
            </button>
          ) : null}
          <div
            role="menuitem"
            tabIndex={-1}
            className="note-menu-size"
            aria-label={`Text size ${zoom}%`}
            onClick={(event) => {
              const step = (event.target as HTMLElement).dataset["step"];
              if (step !== undefined) props.onZoom(Number(step));
            }}
            onKeyDown={(event) => {
              if (event.key === "ArrowLeft" || event.key === "ArrowRight") {
                event.preventDefault();
                props.onZoom(event.key === "ArrowLeft" ? -1 : 1);
              }
            }}
          >
            <span>Text size</span>
            <span className="note-menu-step" data-step="-1" aria-hidden="true">
              −
            </span>
            <span aria-hidden="true">{zoom}%</span>
            <span className="note-menu-step" data-step="1" aria-hidden="true">
              +
            </span>
          </div>
          <button type="button" role="menuitem" tabIndex={-1} onClick={choose(props.onFind)}>
            Find / replace
          </button>
          {proto ? null : (
            <button type="button" role="menuitem" tabIndex={-1} onClick={copy}>
              {copied ? "Copied" : "Copy"}
            </button>
          )}
          <button type="button" role="menuitem" tabIndex={-1} onClick={choose(() => props.onPanel("outline"))}>
            Outline
          </button>
          <button type="button" role="menuitem" tabIndex={-1} onClick={choose(() => props.onPanel("backlinks"))}>
            Backlinks
          </button>
          {proto ? (
            <button type="button" role="menuitem" tabIndex={-1} className="danger" onClick={choose(props.onDiscard)}>
              Discard
            </button>
          ) : (
            <button type="button" role="menuitem" tabIndex={-1} onClick={choose(() => props.onPanel("versions"))}>
              Versions
            </button>
          )}
        </div>
        <p className="note-menu-counts" aria-label={counts.label}>
          {counts.text}
        </p>
        </div>
      ) : null}
    </div>
  );
}

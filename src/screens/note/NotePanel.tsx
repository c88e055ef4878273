// The note panel beside the editor: Outline (the body's headings, each a way to its line),
// Versions and Backlinks, in this order, and a close button.

import { useMemo, useRef } from "react";

export type PanelTab = "outline" | "versions" | "backlinks";

const TABS: readonly { tab: PanelTab; label: string }[] = [
  { tab: "outline", label: "Outline" },
  { tab: "versions", label: "Versions" },
  { tab: "backlinks", label: "Backlinks" },
];

/** The body's headings: ATX headings outside fenced code, with their level and line. */
export function headingsOf(text: string): { level: number; title: string; line: number }[] {
  const out: { level: number; title: string; line: number }[] = [];
  let fence: string | null = null;
  const lines = text.split("\n");
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i] as string;
    const f = /^\s{0,3}(`{3,}|~{3,})/.exec(line);
    if (f !== null) {
      const mark = (f[1] as string)[0] as string;
      if (fence === null) fence = mark;
      else if (fence === mark) fence = null;
      continue;
    }
    if (fence !== null) continue;
    const h = /^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$/.exec(line);
    if (h !== null) out.push({ level: (h[1] as string).length, title: h[2] as string, line: i + 1 });
  }
  return out;
}

interface Props {
  tab: PanelTab;
  text: string;
  onTab: (tab: PanelTab) => void;
  onClose: () => void;
  onHeading: (line: number) => void;
}

export function NotePanel({ tab, text, onTab, onClose, onHeading }: Props) {
  const headings = useMemo(() => (tab === "outline" ? headingsOf(text) : []), [tab, text]);
  const tabs = useRef<HTMLDivElement>(null);
  const onTabKey = (event: React.KeyboardEvent) => {
    if (event.key !== "ArrowRight" && event.key !== "ArrowLeft") return;
    event.preventDefault();
    const at = TABS.findIndex((t) => t.tab === tab);
    const next = TABS[(at + (event.key === "ArrowRight" ? 1 : TABS.length - 1)) % TABS.length] as (typeof TABS)[number];
    onTab(next.tab);
    requestAnimationFrame(() => tabs.current?.querySelector<HTMLElement>("[aria-selected=true]")?.focus());
  };
  return (
    <aside className="note-panel" aria-label="Note panel">
      <div className="note-panel-head">
        <div ref={tabs} role="tablist" aria-label="Note panel">
          {TABS.map((t) => (
            <button key={t.tab} type="button" role="tab" id={"note-tab-" + t.tab} aria-selected={t.tab === tab} aria-controls="note-panel-body" tabIndex={t.tab === tab ? 0 : -1} onClick={() => onTab(t.tab)} onKeyDown={onTabKey}>
              {t.label}
            </button>
          ))}
        </div>
        <button type="button" className="note-tool" aria-label="Close note panel" onClick={onClose}>
          ×
        </button>
      </div>
      <div id="note-panel-body" role="tabpanel" aria-labelledby={"note-tab-" + tab} className="note-panel-body">
        {tab === "outline" ? (
          headings.length === 0 ? (
            <p>No headings yet.</p>
          ) : (
            <ul className="note-outline">
              {headings.map((h) => (
                <li key={h.line} style={{ paddingInlineStart: `${(h.level - 1) * 0.9}rem` }}>
                  <button type="button" onClick={() => onHeading(h.line)}>
                    {h.title === "" ? "Untitled heading" : h.title}
                  </button>
                </li>
              ))}
            </ul>
          )
        ) : tab === "versions" ? (
          <p>Earlier versions of this note will be listed here.</p>
        ) : (
          <p>Notes that link here will be listed here.</p>
        )}
      </div>
    </aside>
  );
}

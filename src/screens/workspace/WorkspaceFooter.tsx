// The shelf pane's footer: the sync notices (what the service refused, in words, with a way to
// review and put each case right) above the status line (pressing it syncs now, or opens sign-in
// when signed out).

import { useEffect, useMemo, useRef, useState } from "react";
import { Link, useNavigate } from "react-router-dom";

import type { ShelfApplication } from "../../app/shelf";
import { DampedLine, statusLine, statusTooltip, type StatusLine } from "../../app/shelf/sync/line";
import { acknowledgeRefusals, syncNow } from "../../app/shelf/sync/module";
import type { Notice, NoticeAction } from "../../app/shelf/sync/notices";
import type { SyncStatus } from "../../app/shelf/sync/types";
import type { FolderCreation } from "../../lib/shelfCache";
import { useQuery } from "./useWorkspace";

const LINE_TICK_MS = 30_000;
const ITEMS_SHOWN = 5;

export interface FooterProps {
  shelfId: string;
  app: ShelfApplication;
  /// Starts renaming a note or folder in the tree.
  onRename: (subject: { kind: string; id: string }) => void;
  /// Opens the name field of a refused folder creation, filled in; making it dismisses the notice.
  onReviewFolder: (request: FolderCreation, mutationIds: readonly string[]) => void;
}

type ItemHandlers = Pick<FooterProps, "onRename" | "onReviewFolder">;

export function WorkspaceFooter({ app, onRename, onReviewFolder }: FooterProps) {
  return (
    <footer className="shelf-pane-footer">
      <Notices app={app} handlers={{ onRename, onReviewFolder }} />
      <SyncLine app={app} />
    </footer>
  );
}

function useNow(tick: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), tick);
    return () => clearInterval(timer);
  }, [tick]);
  return now;
}

function SyncLine({ app }: { app: ShelfApplication }) {
  const navigate = useNavigate();
  const answer = useQuery(app, "sync.status");
  const now = useNow(LINE_TICK_MS);
  const damped = useRef(new DampedLine());
  const [, wake] = useState(0);
  const status = answer.status === "available" ? (answer as unknown as SyncStatus) : undefined;
  const newest: StatusLine | undefined = useMemo(() => (status === undefined ? undefined : statusLine(status, Math.max(now, Date.now()))), [status, now]);
  const shown = newest === undefined ? undefined : damped.current.take(newest, Date.now());
  useEffect(() => {
    if (shown?.until === undefined) return;
    const timer = setTimeout(() => wake((n) => n + 1), Math.max(0, shown.until - Date.now()));
    return () => clearTimeout(timer);
  }, [shown?.until]);

  // Ctrl (Cmd) + S syncs now from anywhere in the workspace.
  const pressRef = useRef<() => void>(() => undefined);
  const press = () => {
    if (status?.signedOut === true) {
      navigate("/login");
      return;
    }
    damped.current.force({ text: "Syncing", kind: "moving", traffic: "" });
    wake((n) => n + 1);
    void syncNow(app.scope).then((out) => {
      if (out.status === "signed_out") navigate("/login");
      wake((n) => n + 1);
    });
  };
  pressRef.current = press;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.isComposing || event.repeat) return;
      if ((event.ctrlKey || event.metaKey) && !event.shiftKey && !event.altKey && event.key.toLowerCase() === "s") {
        event.preventDefault();
        pressRef.current();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  if (status === undefined || shown === undefined) return <div className="sync-line sync-line-empty" />;
  const line = shown.line;
  return (
    // The button is named by its visible words (a name of other words would not be what a
    // person who speaks to the screen says); the tooltip is its description.
    <button type="button" className={"sync-line sync-line-" + line.kind} onClick={press} title={statusTooltip(status, now)}>
      <span className={"sync-dot" + (line.kind === "moving" ? " sync-dot-moving" : "")} aria-hidden="true" />
      <span className="sync-text" role="status">
        {line.text}
      </span>
      {line.traffic !== "" ? (
        <span className="sync-traffic" aria-hidden="true">
          {line.traffic}
        </span>
      ) : null}
    </button>
  );
}

function attemptWords(at: number | undefined): string | undefined {
  if (at === undefined) return undefined;
  return "Attempted " + new Date(at).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

function Notices({ app, handlers }: { app: ShelfApplication; handlers: ItemHandlers }) {
  const answer = useQuery(app, "sync.notices");
  const [failure, setFailure] = useState("");
  const [busy, setBusy] = useState<string | null>(null);
  if (answer.status !== "available") return null;
  const notices = answer["notices"] as readonly Notice[];
  if (notices.length === 0) return null;
  const dismiss = async (list: readonly Notice[], all: boolean) => {
    setBusy(all ? "all" : (list[0]?.id ?? null));
    setFailure("");
    const out = await acknowledgeRefusals(app.scope, { mutationIds: list.flatMap((n) => n.mutationIds) });
    setBusy(null);
    if (out.status !== "acknowledged") setFailure(all ? "Could not dismiss all notices. Try again." : "Could not dismiss this notice. Try again.");
  };
  return (
    <section className="sync-notices" aria-label="Sync notices">
      {notices.map((notice) => (
        <NoticeView key={notice.id} notice={notice} busy={busy === notice.id || busy === "all"} onDismiss={() => void dismiss([notice], false)} handlers={handlers} />
      ))}
      <div className="sync-notices-bar">
        {failure !== "" ? (
          <p role="alert" className="sync-notice-failure">
            {failure}
          </p>
        ) : null}
        {notices.length > 1 ? (
          <button type="button" className="pane-button" disabled={busy !== null} onClick={() => void dismiss(notices, true)}>
            {busy === "all" ? "Dismissing…" : "Dismiss all"}
          </button>
        ) : null}
      </div>
    </section>
  );
}

function NoticeView({ notice, busy, onDismiss, handlers }: { notice: Notice; busy: boolean; onDismiss: () => void; handlers: ItemHandlers }) {
  const [open, setOpen] = useState(false);
  const [all, setAll] = useState(false);
  const items = all ? notice.items : notice.items.slice(0, ITEMS_SHOWN);
  const attempted = attemptWords(notice.at);
  const titleId = "notice-" + notice.id.replace(/[^A-Za-z0-9_-]/g, "_");
  return (
    <article className="sync-notice" aria-labelledby={titleId}>
      <p id={titleId} className="sync-notice-title">
        {notice.action} — {notice.outcome}
      </p>
      {attempted !== undefined ? <p className="sync-notice-when">{attempted}</p> : null}
      <p className="sync-notice-reason">{notice.reason}</p>
      {open ? (
        <div className="sync-notice-review">
          <ul className="sync-notice-reasons">
            {notice.reasons.map((r) => (
              <li key={r.text}>{r.count !== undefined ? r.count.toLocaleString("en-US") + (r.count === 1 ? " item: " : " items: ") + r.text : r.text}</li>
            ))}
          </ul>
          <ul className="sync-notice-items">
            {items.map((item) => (
              <li key={item.key}>
                <span className="sync-notice-item">{item.href !== undefined ? <Link to={item.href}>{item.title}</Link> : item.title}</span>
                {item.detail !== undefined ? <span className="sync-notice-detail"> — {item.detail}</span> : null}
                {item.actions.map((action) => (
                  <ItemAction key={action.kind} action={action} handlers={handlers} />
                ))}
              </li>
            ))}
          </ul>
          {!all && notice.items.length > ITEMS_SHOWN ? (
            <button type="button" className="link-button" onClick={() => setAll(true)}>
              Show all {notice.items.length.toLocaleString("en-US")} items
            </button>
          ) : null}
        </div>
      ) : null}
      <div className="sync-notice-actions">
        <button type="button" className="pane-button" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
          Review items
        </button>
        <button type="button" className="pane-button" disabled={busy} onClick={onDismiss}>
          {busy ? "Dismissing…" : "Dismiss"}
        </button>
      </div>
    </article>
  );
}

function ItemAction({ action, handlers: { onRename, onReviewFolder } }: { action: NoticeAction; handlers: ItemHandlers }) {
  if (action.kind === "rename") {
    return (
      <button type="button" className="link-button" onClick={() => onRename(action.subject)}>
        Rename
      </button>
    );
  }
  if (action.kind === "folder-details") {
    return (
      <button type="button" className="link-button" onClick={() => onRename({ kind: "folder", id: action.id })}>
        Rename folder
      </button>
    );
  }
  if (action.kind === "folder-create") {
    return (
      <button type="button" className="link-button" onClick={() => onReviewFolder(action.request, action.mutationIds)}>
        Review folder creation
      </button>
    );
  }
  return null;
}

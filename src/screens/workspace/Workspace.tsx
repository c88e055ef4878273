// The workspace of an open shelf ("/s/:shelfId/…"): the shelf pane on the left (its header
// with the shelf menu and the New note and New folder buttons, the tree, the footer) and the
// desk on the right showing the route's page. The separator between them resizes the pane.

import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ComponentType } from "react";
import { useLocation, useNavigate } from "react-router-dom";

import type { ShelfApplication } from "../../app/shelf";
import type { TreeAnswer, TreeRow } from "../../app/shelf/tree/types";
import { newId } from "../../../shared/src/ids";
import { newNotePath, readShelfPath, shelfHomePath, type ShelfPlace } from "../../lib/nav/paths";
import { pageLocalStorage } from "../../lib/ui/settings";
import { acknowledgeRefusals } from "../../app/shelf/sync/module";
import { startShelfServices } from "../../app/shelf/tree/services";
import type { FolderCreation } from "../../lib/shelfCache";
import { ShelfMenu } from "../shelf/ShelfMenu";
import { FOCUS_SEARCH } from "./AllNotes";
import { DeskPlaceholder } from "./DeskPlaceholder";
import { Separator } from "./Separator";
import { deskPageFor, loadDeskPage, onDeskPages, paneTools, warmDeskPagesLater } from "./deskPages";
import {
  draggedPaneWidth,
  draggedPeekWidth,
  rememberedPaneWidth,
  rememberedPeekWidth,
  rememberPaneWidth,
  rememberPeekWidth,
  shownPaneWidth,
  shownPeekWidth,
  PANE_MAX,
  PANE_MIN,
  PEEK_MAX,
  PEEK_MIN,
} from "./paneState";
import { caretIndex, caretKeyOf, folderAtCaret, isExpandable, labelOf, pathOfRow, toggleKeyOf } from "./treeNav";
import { TreeView, type Editing } from "./TreeView";
import { useQuery, useShelfApp, useTreeRequest } from "./useWorkspace";
import { WorkspaceFooter } from "./WorkspaceFooter";
import { WorkspaceToasts } from "./WorkspaceToasts";
import { UndoToastView, useUndoKeys } from "./useUndoKeys";
import { useRescuedCount } from "../rescued/useRescuedCount";

import "./workspace.css";

export function Workspace({ shelfId, name }: { shelfId: string; name: string }) {
  const app = useShelfApp(shelfId);
  if (app === undefined) {
    return (
      <div className="shelf-frame shelf-frame-waiting">
        <p role="status">Opening the shelf…</p>
      </div>
    );
  }
  return <OpenWorkspace key={app.scope.generation + ":" + app.scope.accountId} app={app} shelfId={shelfId} name={name} />;
}

/// The key of the tree row that stands for the route's page.
function openKeyOf(place: ShelfPlace | undefined): string | null {
  if (place === undefined) return null;
  if (place.kind === "home") return "chrome:allNotes";
  if (place.kind === "rescued") return "chrome:rescued";
  if (place.id === undefined) return null;
  if (place.kind === "note") return place.id;
  if (place.kind === "library" || place.kind === "folder") return "folder:" + place.id;
  if (place.kind === "file" || place.kind === "action") return place.kind + ":" + place.id;
  return null;
}

function OpenWorkspace({ app, shelfId, name }: { app: ShelfApplication; shelfId: string; name: string }) {
  const navigate = useNavigate();
  const location = useLocation();
  const place = readShelfPath(location.pathname);
  const { request: asked, toggle } = useTreeRequest(shelfId);
  const rescuedCount = useRescuedCount(shelfId);
  const request = useMemo(() => (rescuedCount > 0 ? { ...asked, rescuedCount } : asked), [asked, rescuedCount]);
  const tree = useQuery(app, "shelf.tree", request);
  const rows: readonly TreeRow[] = tree.status === "available" ? (tree as unknown as TreeAnswer).rows : EMPTY_ROWS;
  const [caret, setCaret] = useState<string | null>(null);
  const [editing, setEditing] = useState<Editing | null>(null);
  const [notice, setNotice] = useState("");
  const openKey = openKeyOf(place);

  // The caret follows the open page when it has none of its own yet.
  useEffect(() => {
    if (caret === null && openKey !== null && rows.some((r) => caretKeyOf(r) === openKey)) setCaret(openKey);
  }, [caret, openKey, rows]);

  const onToggle = useCallback(
    (row: TreeRow, open?: boolean) => {
      const t = toggleKeyOf(row);
      if (t === undefined) return;
      // The section's key folds it away: opening the section removes it.
      if (row.kind === "section") toggle("open", t.key, open === undefined ? undefined : !open);
      else toggle(t.kind, t.key, open);
    },
    [toggle],
  );

  const onOpen = useCallback(
    (row: TreeRow) => {
      const path = pathOfRow(row, shelfId);
      if (path !== undefined) navigate(path);
      else if (isExpandable(row)) onToggle(row);
    },
    [navigate, onToggle, shelfId],
  );

  // Shift+Enter on a note: the note in the peek beside the page (the route's "peek").
  const onPeek = useCallback(
    (row: TreeRow) => {
      if (row.kind !== "note") return;
      const id = row.target === undefined ? row.record.id : undefined;
      if (id === undefined) return;
      navigate(location.pathname + withPeek(location.search, id));
    },
    [navigate, location.pathname, location.search],
  );
  const closePeek = useCallback(() => navigate(location.pathname + withPeek(location.search, null)), [navigate, location.pathname, location.search]);

  const placeFolder = folderAtCaret(rows, caret);
  const creation = useQuery(app, "folders.creationState", { parentId: placeFolder });
  const newNote = useQuery(app, "notes.newState", { folderId: placeFolder });

  const startNewFolder = () => {
    // The name field stands under the caret's folder (opened first), or at the top of the shelf.
    const at = caretIndex(rows, caret);
    const row = rows[at];
    if (placeFolder !== null && row?.kind === "folder") {
      if (!row.expanded) onToggle(row, true);
      setEditing({ kind: "newFolder", afterKey: caretKeyOf(row), indent: row.indent + 1, text: "" });
      return;
    }
    if (placeFolder !== null) {
      const folderRow = rows.find((r) => r.kind === "folder" && r.record.id === placeFolder);
      if (folderRow !== undefined) {
        setEditing({ kind: "newFolder", afterKey: caretKeyOf(folderRow), indent: folderRow.indent + 1, text: "" });
        return;
      }
    }
    toggle("open", "shelf-root-collapsed", false);
    setEditing({ kind: "newFolder", afterKey: "section:contents", indent: 2, text: "" });
  };

  const startNewNote = () => {
    navigate(newNotePath(newId(), shelfId, { folder: placeFolder }));
  };

  const onStartRename = (row: TreeRow) => {
    if (row.kind === "note" && row.key === (row.alias ?? row.record).id) setEditing({ kind: "rename", key: row.key, text: labelOf({ ...row, target: undefined, record: row.alias ?? row.record } as TreeRow) });
    else if (row.kind === "folder") setEditing({ kind: "rename", key: row.key, text: typeof row.record["name"] === "string" ? row.record["name"] : "" });
  };

  const onEditDone = (commit: boolean) => {
    const was = editing;
    setEditing(null);
    if (!commit || was === null) return;
    const text = was.text.trim();
    if (was.kind === "newFolder") {
      if (text === "") return;
      void app.execute("folders.create", { parentId: was.parentId !== undefined ? was.parentId : placeFolder, name: text }).then((out) => {
        if (out.status === "locally-accepted") {
          const made = out.effects.find((e) => e.subject.kind === "folder");
          if (made !== undefined) setCaret("folder:" + made.subject.id);
          setNotice("Folder “" + text + "” created.");
          // The folder asked for again puts its refused creation right: the notice goes.
          if (was.acknowledge !== undefined && was.acknowledge.length > 0) void acknowledgeRefusals(app.scope, { mutationIds: [...was.acknowledge] });
        } else setNotice(creationWords(out.status === "rejected" || out.status === "no-op" ? out.reason : "refused"));
      });
      return;
    }
    const row = rows.find((r) => caretKeyOf(r) === was.key);
    if (row === undefined) return;
    if (row.kind === "note") {
      void app.execute("notes.rename", { noteId: (row.alias ?? row.record).id, title: was.text }).then((out) => {
        if (out.status === "rejected") setNotice(renameWords(out.reason));
      });
    } else if (row.kind === "folder" && text !== "") {
      void app.execute("folders.setDetails", { folderId: row.record.id, name: text }).then((out) => {
        if (out.status === "rejected") setNotice(renameWords(out.reason));
      });
    }
  };

  // A notice's Rename: the row's name field, its folders opened first when they are closed.
  const renameSubject = (subject: { kind: string; id: string }) => {
    const key = subject.kind === "folder" ? "folder:" + subject.id : subject.id;
    const row = rows.find((r) => caretKeyOf(r) === key);
    if (row === undefined && subject.kind === "note") {
      const where = app.query("records.location", { subject: { kind: "note", id: subject.id } });
      if (where.status !== "available") {
        setNotice("This note is no longer available to rename.");
        return;
      }
      for (const folder of where["chain"] as { id: string; library: boolean }[]) toggle(folder.library ? "library" : "open", folder.id, true);
      toggle("open", "shelf-root-collapsed", false);
    }
    const record = row !== undefined && (row.kind === "note" || row.kind === "folder") ? (row.kind === "note" ? (row.alias ?? row.record) : row.record) : undefined;
    const text = record === undefined ? "" : typeof record[subject.kind === "folder" ? "name" : "title"] === "string" ? (record[subject.kind === "folder" ? "name" : "title"] as string) : "";
    setCaret(key);
    setEditing({ kind: "rename", key, text });
  };

  // A notice's Review folder creation: the name field again, filled in, under the folder it was
  // to go into (opened first when its row shows; else at the top of the shelf, the folder still
  // going where it was asked for).
  const reviewFolder = (request: FolderCreation, mutationIds: readonly string[]) => {
    const parentRow = request.parentId === null ? undefined : rows.find((r) => r.kind === "folder" && r.record.id === request.parentId);
    const base = { kind: "newFolder" as const, text: request.name, parentId: request.parentId, acknowledge: mutationIds };
    if (parentRow !== undefined && parentRow.kind === "folder") {
      if (!parentRow.expanded) onToggle(parentRow, true);
      setCaret(caretKeyOf(parentRow));
      setEditing({ ...base, afterKey: caretKeyOf(parentRow), indent: parentRow.indent + 1 });
      return;
    }
    toggle("open", "shelf-root-collapsed", false);
    setEditing({ ...base, afterKey: "section:contents", indent: 2 });
  };

  // The shelf's services run while its workspace shows.
  useEffect(() => {
    const services = startShelfServices(app);
    return () => services.stop();
  }, [app]);

  // Ctrl (Cmd) + N makes a note wherever the caret is, and Ctrl (Cmd) + Shift + F searches all
  // notes, from anywhere in the workspace.
  const newNoteRef = useRef(startNewNote);
  newNoteRef.current = startNewNote;
  const searchRef = useRef(() => navigate(shelfHomePath(shelfId), { state: { [FOCUS_SEARCH]: Date.now() } }));
  searchRef.current = () => navigate(shelfHomePath(shelfId), { state: { [FOCUS_SEARCH]: Date.now() } });
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.isComposing || event.repeat || !(event.ctrlKey || event.metaKey) || event.altKey) return;
      const key = event.key.toLowerCase();
      if (!event.shiftKey && key === "n") {
        event.preventDefault();
        newNoteRef.current();
      } else if (event.shiftKey && key === "f") {
        event.preventDefault();
        searchRef.current();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  const [paneWidth, setPaneWidth] = useState(() => rememberedPaneWidth(pageLocalStorage()));
  const shell = useRef<HTMLDivElement>(null);
  const shellWidth = useShellWidth(shell);
  const shownWidth = shownPaneWidth(paneWidth, shellWidth);
  const tools = paneTools();
  const peekId = peekOf(location.search);
  const [peekWidth, setPeekWidth] = useState(() => rememberedPeekWidth(pageLocalStorage()));
  const deskRef = useRef<HTMLElement>(null);
  const deskWidth = useShellWidth(deskRef);
  const peekShown = peekId === null ? 0 : shownPeekWidth(peekWidth, deskWidth - PEEK_SEPARATOR, typeof window === "undefined" ? deskWidth : window.innerWidth);
  const undoToast = useUndoKeys(app, shelfId, location.pathname);

  return (
    <div ref={shell} className="workspace" style={{ gridTemplateColumns: `${shownWidth}px 5px minmax(0, 1fr)` }}>
      <nav className="shelf-pane" aria-label="Shelf">
        <header className="shelf-pane-header">
          <ShelfMenu shelfId={shelfId} name={name} />
          <div className="shelf-pane-actions">
            {tools.map(({ id, Tool }) => (
              <Tool key={id} shelfId={shelfId} app={app} />
            ))}
            <button type="button" className="pane-button" onClick={startNewNote} disabled={newNote.status === "available" && newNote["canCreate"] === false} title="New note (Ctrl+N)">
              New note
            </button>
            <button type="button" className="pane-button" onClick={startNewFolder} disabled={creation.status === "available" && creation["canCreate"] === false}>
              New folder
            </button>
          </div>
        </header>
        {tree.status === "available" ? (
          <TreeView
            rows={rows}
            caret={caret}
            onCaret={setCaret}
            onToggle={onToggle}
            onOpen={onOpen}
            onStartRename={onStartRename}
            editing={editing}
            onEditText={(text) => setEditing((e) => (e === null ? e : { ...e, text }))}
            onEditDone={onEditDone}
            onPeek={onPeek}
            openKey={openKey}
          />
        ) : (
          <p className="tree-waiting" role="status">
            {tree.status === "error" ? "The shelf could not be read. Close it and open it again." : "Loading the shelf…"}
          </p>
        )}
        <p className="visually-hidden" role="status" aria-live="polite">
          {notice}
        </p>
        <WorkspaceFooter shelfId={shelfId} app={app} onRename={renameSubject} onReviewFolder={reviewFolder} />
      </nav>
      <Separator label="shelf" width={paneWidth} onWidth={setPaneWidth} min={PANE_MIN} max={PANE_MAX} dragged={draggedPaneWidth} remember={(w) => rememberPaneWidth(pageLocalStorage(), w)} />
      <section ref={deskRef} className={"desk" + (peekShown > 0 ? " desk-peeking" : "")} aria-label="Page">
        {peekShown > 0 && peekId !== null ? (
          <>
            <div className="desk-main">
              <Desk shelfId={shelfId} app={app} place={place ?? { shelfId, kind: "home" }} search={location.search} />
            </div>
            <Separator
              label="peek"
              width={peekShown}
              onWidth={setPeekWidth}
              min={PEEK_MIN}
              max={PEEK_MAX}
              dragged={draggedPeekWidth}
              remember={(w) => rememberPeekWidth(pageLocalStorage(), w)}
              growsLeft
            />
            <aside className="peek" aria-label="Peek" style={{ width: peekShown }}>
              <div className="peek-bar">
                <button type="button" className="pane-button" onClick={closePeek}>
                  Close peek
                </button>
              </div>
              <Desk shelfId={shelfId} app={app} place={{ shelfId, kind: "note", id: peekId }} search="" />
            </aside>
          </>
        ) : (
          <Desk shelfId={shelfId} app={app} place={place ?? { shelfId, kind: "home" }} search={location.search} />
        )}
      </section>
      <UndoToastView toast={undoToast} />
      <WorkspaceToasts shelfId={shelfId} />
    </div>
  );
}

const EMPTY_ROWS: readonly TreeRow[] = Object.freeze([]);
/// The separator between the page and the peek, in pixels (as the stylesheet draws it).
const PEEK_SEPARATOR = 5;

function creationWords(reason: string): string {
  switch (reason) {
    case "no_grant":
      return "You can read this, not change it.";
    case "reserved_name":
      return "That name is kept for the shelf's own folder. Choose another name.";
    case "missing_parent":
      return "The folder is no longer there.";
    case "trashed":
      return "The folder is in the trash.";
    default:
      return "The folder could not be created. Try again.";
  }
}

function renameWords(reason: string): string {
  if (reason === "no_grant") return "You can read this, not change it.";
  if (reason === "reserved_name") return "That name is kept for the shelf's own folder. Choose another name.";
  return "The name could not be changed. Try again.";
}

function useShellWidth(ref: React.RefObject<HTMLElement>): number {
  const [width, setWidth] = useState(0);
  useEffect(() => {
    const el = ref.current;
    if (el === null) return;
    setWidth(el.clientWidth);
    const observer = new ResizeObserver(() => setWidth(el.clientWidth));
    observer.observe(el);
    return () => observer.disconnect();
  }, [ref]);
  return width;
}


/// The note the route peeks at ("peek" in its query), or null.
function peekOf(search: string): string | null {
  const id = new URLSearchParams(search).get("peek");
  return id !== null && id !== "" ? id : null;
}

/// The route's query with the peek set to `id`, or taken out (null).
function withPeek(search: string, id: string | null): string {
  const params = new URLSearchParams(search);
  if (id === null) params.delete("peek");
  else params.set("peek", id);
  const text = params.toString();
  return text === "" ? "" : "?" + text;
}


function useDeskPage(kind: ShelfPlace["kind"]): ComponentType<import("./deskPages").DeskPageProps> | undefined {
  return useSyncExternalStore(onDeskPages, () => deskPageFor(kind));
}

function Desk({ shelfId, app, place, search }: { shelfId: string; app: ShelfApplication; place: ShelfPlace; search: string }) {
  const Page = useDeskPage(place.kind);
  const props = useMemo(() => ({ shelfId, app, place, search }), [shelfId, app, place.kind, place.id, search]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    if (Page === undefined) loadDeskPage(place.kind).catch((error: unknown) => console.error("The page could not be fetched", place.kind, error));
  }, [Page, place.kind]);
  // Pages the first screen did not need are fetched ahead, so the first note opens at once.
  useEffect(() => warmDeskPagesLater(), []);
  if (Page !== undefined) return <Page {...props} />;
  return <DeskPlaceholder {...props} />;
}

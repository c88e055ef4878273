// The note page on the desk: header (reading view, undo and redo, the page menu), the title,
// the body editor over the note's editing session, and the note panel. A new note (the route's
// "?proto=true") begins a session that makes the note with its first save.

import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { useLocation, useNavigate } from "react-router-dom";

import type { NoteSession } from "../../app/noteSession/session";
import { pageSessions } from "../../app/noteSession/page";
import { redo as pageRedo, undo as pageUndo } from "../../app/shelf/undo";
import type { ShelfApplication } from "../../app/shelf";
import { registerSavingShelf } from "../../lib/boot/leave";
import { notePath, shelfHomePath } from "../../lib/nav/paths";
import { uiSettings, ZOOM_MAX, ZOOM_MIN, ZOOM_STEP } from "../../lib/ui/settings";
import type { DeskPageProps } from "../workspace/deskPages";
import { useQuery } from "../workspace/useWorkspace";
import { NoteEditor, openFind, type NoteEditorHandle } from "./NoteEditor";
import { BookmarkButton } from "./BookmarkButton";
import { NoteMenu } from "./NoteMenu";
import { NotePanel, type PanelTab } from "./NotePanel";
import { openingWords, saveStateWords } from "./words";


type Opening = { status: "opening" } | { status: "open"; session: NoteSession } | { status: "failed"; reason: string };

function useOpening(app: ShelfApplication, noteId: string | undefined, proto: boolean, folderId: string | null): Opening {
  const [opening, setOpening] = useState<Opening>({ status: "opening" });
  // A new note's route loses "?proto" once the note is made: the session stays the same.
  const begin = useRef({ proto, folderId });
  begin.current = { proto, folderId };
  useEffect(() => {
    const { proto, folderId } = begin.current;
    let live = true;
    let detach: (() => void) | undefined;
    setOpening({ status: "opening" });
    const run = async (): Promise<void> => {
      if (noteId === undefined) return setOpening({ status: "failed", reason: "missing" });
      let answer = proto ? await app.beginEditor({ folderId, noteId }) : await app.openEditor({ noteId });
      if (answer.status === "rejected" && answer.reason === "body_unavailable") {
        const loaded = await app.loadNoteText({ noteId });
        if (loaded.status === "loaded") answer = await app.openEditor({ noteId });
      }
      if (!live) return;
      if (answer.status === "rejected") return setOpening({ status: "failed", reason: answer.reason });
      detach = pageSessions().sessions.attach(answer.session);
      setOpening({ status: "open", session: answer.session });
    };
    void run();
    return () => {
      live = false;
      detach?.();
    };
  }, [app, noteId]);
  return opening;
}

export function NotePage({ shelfId, app, place, search }: DeskPageProps) {
  const query = useMemo(() => new URLSearchParams(search), [search]);
  const proto = query.get("proto") === "true";
  const folderId = query.get("folder");
  const opening = useOpening(app, place.id, proto, folderId);
  useEffect(() => registerSavingShelf(app), [app]);
  if (opening.status !== "open") {
    return (
      <article className="desk-page note-page" aria-label="Note">
        <p role={opening.status === "failed" ? "alert" : "status"} className="note-opening">
          {openingWords(opening.status === "failed" ? opening.reason : undefined)}
        </p>
      </article>
    );
  }
  return <OpenNote key={opening.session.sessionId} shelfId={shelfId} app={app} session={opening.session} />;
}

/** The device's UI settings, read once and followed (a read parses the stored record anew each time). */
function useSettings() {
  const [settings, setSettings] = useState(() => uiSettings.read());
  useEffect(() => uiSettings.subscribe(setSettings), []);
  return settings;
}

function OpenNote({ shelfId, app, session }: { shelfId: string; app: ShelfApplication; session: NoteSession }) {
  const snap = useSyncExternalStore(session.subscribe, session.getSnapshot);
  const settings = useSettings();
  const navigate = useNavigate();
  const location = useLocation();
  const [source, setSource] = useState(false);
  const [preview, setPreview] = useState(false);
  const [panel, setPanel] = useState<PanelTab | null>(null);
  // A notice (an undo's words, a refusal) stands in the save-state line until the next save lands.
  const [notice, setNoticeOf] = useState<{ text: string; savedVersion: number }>({ text: "", savedVersion: 0 });
  const savedVersion = useRef(snap.savedVersion);
  savedVersion.current = snap.savedVersion;
  const setNotice = useCallback((text: string) => setNoticeOf({ text, savedVersion: savedVersion.current }), []);
  const editor = useRef<NoteEditorHandle>({ view: undefined });
  const title = useRef<HTMLInputElement>(null);
  const page = useRef<HTMLElement>(null);
  const placeKey = "note:" + session.noteId;
  const proto = snap.recordStatus === "proto";

  // Undo and redo act on this page's history while it has the focus.
  useEffect(() => {
    app.setPlace(notePath(session.noteId, shelfId), "page");
  }, [app, session.noteId, shelfId]);
  // A stored note opened is a visit: it leads the shelf's Recent.
  useEffect(() => {
    if (!proto) void app.recordVisit({ kind: "note", id: session.noteId });
  }, [app, session.noteId, proto]);
  // A new note starts at its title; a stored one at its body.
  useEffect(() => {
    if (proto) title.current?.focus();
    else editor.current.view?.focus();
    // Only when the page opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  // Once a new note is made, its route loses "?proto". Only this note's own route: when the
  // route moves on to another new note (New note pressed here), this page still shows for a
  // moment and must not take the route back to itself.
  useEffect(() => {
    const own = location.pathname === notePath(session.noteId, shelfId);
    if (!proto && own && new URLSearchParams(location.search).get("proto") === "true") navigate(notePath(session.noteId, shelfId), { replace: true });
  }, [proto, location.pathname, location.search, navigate, session.noteId, shelfId]);

  const unavailable = snap.availability.status === "unavailable";
  const trashed = unavailable && snap.availability.status === "unavailable" && snap.availability.reason === "trashed";
  const editorQuery = useQuery(app, "notes.editor", { noteId: session.noteId, proto, protoLibraryId: snap.location.libraryId, versionAt: null, mode: { version: false, trash: trashed, preview, unavailable }, zone: Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC" });
  const header = editorQuery.status === "available" ? (editorQuery["header"] as { pill?: { source: boolean; addProperty: boolean; librarySettings: boolean } }) : undefined;
  const can = editorQuery.status === "available" ? (editorQuery["can"] as { editBody: boolean; editTitle: boolean }) : { editBody: !unavailable, editTitle: !unavailable };
  const libraryNote = snap.location.libraryId !== null;
  const menu = useQuery(app, "workspace.undoMenu", { where: "page" });
  const undoRow = menu.status === "available" ? (menu["rows"] as { disabled: boolean; text: string }[] | undefined) : undefined;
  const noUndo = undoRow?.[0]?.disabled ?? true;
  const noRedo = undoRow?.[1]?.disabled ?? true;

  const options = useMemo(
    () => ({
      source: source && !trashed,
      preview: preview || trashed || unavailable,
      typewriterMode: settings.typewriterMode && !preview && !trashed,
      lockFrontmatter: libraryNote && source,
    }),
    [source, preview, trashed, unavailable, settings.typewriterMode, libraryNote],
  );

  const runHistory = useCallback(
    (direction: "undo" | "redo") => {
      app.setPlace(notePath(session.noteId, shelfId), "page");
      void (direction === "undo" ? pageUndo(shelfId, "page") : pageRedo(shelfId, "page")).then((out) => setNotice(out.toast?.text ?? ""));
    },
    [app, session.noteId, shelfId, setNotice],
  );

  const toggleSource = () => {
    if (source) {
      const left = session.leaveSource();
      if (left.status === "rejected") return setNotice(left.reason === "input_in_progress" ? "Finish typing first." : "The front matter cannot be read. Mend it before leaving source mode.");
    }
    setSource(!source);
  };

  // Leaving the note: unsaved words are saved first, then the note's row in the shelf takes the focus.
  const leave = useCallback(async () => {
    await session.flush();
    const tree = document.querySelector<HTMLElement>("[role=tree]");
    if (tree !== null) tree.focus();
    else navigate(shelfHomePath(shelfId));
  }, [session, navigate, shelfId]);

  // Keys of the page: Ctrl+F opens find; Escape closes the panel, else leaves the note.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const root = page.current;
      if (root === null || !root.contains(event.target as Node)) return;
      if ((event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey && event.key.toLowerCase() === "f") {
        const target = event.target as HTMLElement;
        const otherField = (target.tagName === "INPUT" || target.tagName === "TEXTAREA") && !target.closest(".cm-editor");
        if (otherField) return;
        event.preventDefault();
        openFind(editor.current.view);
        return;
      }
      if (event.key !== "Escape" || event.defaultPrevented) return;
      if ((event.target as HTMLElement).closest(".cm-search, [role=menu], [role=dialog]")) return;
      event.preventDefault();
      if (panel !== null) setPanel(null);
      else void leave();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [panel, leave]);

  const setTitle = (value: string) => {
    const draft = session.readDraft();
    session.replaceDraft({ ...draft, title: value });
  };

  const stepZoom = (delta: number) => uiSettings.write({ ...uiSettings.read(), noteZoom: Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, settings.noteZoom + delta * ZOOM_STEP)) });

  const body = (
    <div className="note-main">
      <header className="note-header">
        <div className="note-header-tools" role="toolbar" aria-label="Note tools">
          <button type="button" className="note-tool" aria-pressed={preview} title={preview ? "Back to editing" : "Reading view"} onClick={() => setPreview(!preview)}>
            Reading view
          </button>
          {/* Only marked disabled: a disabled button would drop the keyboard's focus to the body
              the moment its last step is undone or redone. */}
          <button type="button" className="note-tool" aria-disabled={noUndo} title={undoRow?.[0]?.text ?? "Undo"} onClick={() => !noUndo && runHistory("undo")}>
            Undo
          </button>
          <button type="button" className="note-tool" aria-disabled={noRedo} title={undoRow?.[1]?.text ?? "Redo"} onClick={() => !noRedo && runHistory("redo")}>
            Redo
          </button>
          {proto || trashed ? null : <BookmarkButton app={app} noteId={session.noteId} onProblem={setNotice} />}
          <NoteMenu
            app={app}
            session={session}
            proto={proto}
            source={source}
            typewriterMode={settings.typewriterMode}
            zoom={settings.noteZoom}
            pill={header?.pill}
            onTypewriter={() => uiSettings.write({ ...uiSettings.read(), typewriterMode: !settings.typewriterMode })}
            onSource={toggleSource}
            onZoom={stepZoom}
            onFind={() => openFind(editor.current.view)}
            onPanel={(tab) => setPanel(tab)}
            onDiscard={() => void session.close("discard-draft").then(() => navigate(shelfHomePath(shelfId)))}
          />
        </div>
        <p className="note-save-state" role="status" aria-live="polite">
          {notice.text !== "" && notice.savedVersion === snap.savedVersion ? notice.text : saveStateWords(snap)}
        </p>
      </header>
      {preview ? (
        <div className="note-reading-strip">
          <button type="button" className="note-tool" onClick={() => setPreview(false)}>
            Back to editing
          </button>
        </div>
      ) : null}
      <div className="note-sheet" style={{ fontSize: `calc(1rem * ${settings.noteZoom / 100})` }}>
        {source ? null : (
          <input
            ref={title}
            className="note-title"
            aria-label="Title"
            placeholder="Untitled"
            value={snap.draft.title}
            readOnly={!can.editTitle}
            onChange={(event) => setTitle(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === "Enter" || event.key === "ArrowDown") {
                event.preventDefault();
                editor.current.view?.focus();
              }
            }}
          />
        )}
        <NoteEditor
          session={session}
          shelfId={shelfId}
          place={placeKey}
          options={options}
          handle={editor}
          label={source ? "Note source" : "Note body"}
          onPageHistory={runHistory}
          onLeaveTop={() => {
            const input = title.current;
            if (input === null) return;
            input.focus();
            input.setSelectionRange(input.value.length, input.value.length);
          }}
          onSizeRefused={() => setNotice("This note has reached its size limit. Split it into two notes to keep writing.")}
        />
      </div>
    </div>
  );

  return (
    <article ref={page} className={"desk-page note-page" + (panel !== null ? " with-panel" : "")} aria-label={snap.draft.title.trim() === "" ? "Untitled" : snap.draft.title}>
      {body}
      {panel !== null ? <NotePanel tab={panel} onTab={setPanel} onClose={() => setPanel(null)} text={snap.draft.content} onHeading={(line) => jumpToLine(editor.current, line)} /> : null}
    </article>
  );
}

function jumpToLine(handle: NoteEditorHandle, line: number): void {
  const view = handle.view;
  if (view === undefined) return;
  const at = view.state.doc.line(Math.min(Math.max(1, line), view.state.doc.lines)).from;
  view.dispatch({ selection: { anchor: at }, scrollIntoView: true });
  view.focus();
}

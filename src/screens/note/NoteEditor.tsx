// The note's body editor: one CodeMirror view over the editing session. Typing records a body
// edit (the text is read when the session saves), a composition holds saves and reads until it
// ends, a merge from elsewhere arrives as the smallest change with the caret kept, and each new
// step of the editor's own history goes onto the page's history. Mode and options change
// through compartments, so the view (and its undo history) lives as long as the page.

import { redo as cmRedo, undo as cmUndo, undoDepth } from "@codemirror/commands";
import { openSearchPanel } from "@codemirror/search";
import { Compartment, EditorState, Prec, Transaction } from "@codemirror/state";
import { EditorView, keymap } from "@codemirror/view";
import { useEffect, useRef } from "react";

import { editorSurface } from "../../app/noteSession/editorHistory";
import type { NoteSession } from "../../app/noteSession/session";
import { noteEditorExtensions, outsideText, programChange } from "../../editor";

export interface NoteEditorOptions {
  source: boolean;
  preview: boolean;
  typewriterMode: boolean;
  lockFrontmatter: boolean;
}

export interface NoteEditorHandle {
  view: EditorView | undefined;
}

interface Props {
  session: NoteSession;
  shelfId: string;
  place: string;
  options: NoteEditorOptions;
  /** Undo or redo on the page (Mod-z, Mod-Shift-z, Mod-y in the editor take the page's top entry). */
  onPageHistory: (direction: "undo" | "redo") => void;
  onLeaveTop: () => void;
  onSizeRefused: () => void;
  handle: { current: NoteEditorHandle };
  label: string;
}

let surfaces = 0;

function textFor(session: NoteSession, source: boolean): string {
  return source ? session.readSource("draft") : session.readDraft().content;
}

export function NoteEditor({ session, shelfId, place, options, onPageHistory, onLeaveTop, onSizeRefused, handle, label }: Props) {
  const host = useRef<HTMLDivElement>(null);
  const mode = useRef(new Compartment());
  const live = useRef({ options, onPageHistory, onLeaveTop, onSizeRefused });
  live.current = { options, onPageHistory, onLeaveTop, onSizeRefused };

  useEffect(() => {
    const parent = host.current;
    const handleNow = handle.current;
    if (parent === null) return;
    const surfaceId = "note-editor-" + ++surfaces;
    let view: EditorView | undefined;
    const surface = editorSurface(surfaceId, {
      shelfId,
      place,
      noteId: session.noteId,
      mode: () => (live.current.options.source ? "source" : "note"),
      view: () => view,
    });
    let endInput: (() => void) | undefined;
    const extensionsFor = (o: NoteEditorOptions) =>
      noteEditorExtensions({
        source: o.source,
        preview: o.preview,
        typewriterMode: o.typewriterMode,
        lockFrontmatter: o.lockFrontmatter,
        onLeaveTop: () => live.current.onLeaveTop(),
        onSizeRefused: () => live.current.onSizeRefused(),
      });
    view = new EditorView({
      parent,
      state: EditorState.create({
        doc: textFor(session, options.source),
        extensions: [
          Prec.highest(
            keymap.of([
              { key: "Mod-z", run: () => (live.current.onPageHistory("undo"), true), preventDefault: true },
              { key: "Mod-Shift-z", run: () => (live.current.onPageHistory("redo"), true), preventDefault: true },
              { key: "Mod-y", run: () => (live.current.onPageHistory("redo"), true), preventDefault: true },
            ]),
          ),
          mode.current.of(extensionsFor(options)),
          EditorView.contentAttributes.of({ "aria-label": label, "aria-multiline": "true", role: "textbox" }),
          EditorView.domEventHandlers({
            compositionstart: () => {
              endInput ??= session.beginInput();
              return false;
            },
            compositionend: () => {
              endInput?.();
              endInput = undefined;
              return false;
            },
          }),
        ],
      }),
      dispatchTransactions: (trs, v) => {
        const before = undoDepth(v.state);
        v.update(trs);
        const changed = trs.some((tr) => tr.docChanged && tr.annotation(programChange) !== true);
        const stepped = trs.some((tr) => tr.isUserEvent("undo") || tr.isUserEvent("redo"));
        surface.afterTransaction(before, undoDepth(v.state), stepped);
        if (!changed) return;
        if (live.current.options.source) session.replaceSource(v.state.doc.toString());
        else session.markBodyEdited(() => v.state.doc.toString());
      },
    });
    handleNow.view = view;
    // Changes that arrive from elsewhere (a merge) come in as the smallest edit, outside the history.
    let seen = session.getSnapshot().bodyRevision;
    let seenSource = session.getSnapshot().sourceDraft;
    const stop = session.subscribe((snap) => {
      const v = view;
      if (v === undefined) return;
      const source = live.current.options.source;
      if (!source && snap.bodyRevision !== seen) {
        seen = snap.bodyRevision;
        const text = session.readDraft().content;
        if (text !== v.state.doc.toString()) v.dispatch(outsideText(v.state, text));
      } else if (source && snap.sourceDraft !== undefined && snap.sourceDraft !== seenSource && snap.sourceDraft !== v.state.doc.toString()) {
        v.dispatch(outsideText(v.state, snap.sourceDraft));
      }
      seen = snap.bodyRevision;
      seenSource = snap.sourceDraft;
    });
    return () => {
      stop();
      endInput?.();
      surface.dispose();
      handleNow.view = undefined;
      view?.destroy();
      view = undefined;
    };
    // The view lives with the session; options change through the compartment below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [session, shelfId, place]);

  // A change of mode or options: reconfigure, and bring the text of the new mode in.
  const last = useRef(options);
  useEffect(() => {
    const view = handle.current.view;
    const was = last.current;
    last.current = options;
    if (view === undefined) return;
    if (was.source === options.source && was.preview === options.preview && was.typewriterMode === options.typewriterMode && was.lockFrontmatter === options.lockFrontmatter) return;
    const effects = mode.current.reconfigure(
      noteEditorExtensions({
        source: options.source,
        preview: options.preview,
        typewriterMode: options.typewriterMode,
        lockFrontmatter: options.lockFrontmatter,
        onLeaveTop: () => live.current.onLeaveTop(),
        onSizeRefused: () => live.current.onSizeRefused(),
      }),
    );
    if (was.source !== options.source) {
      const text = textFor(session, options.source);
      view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text }, effects, annotations: [programChange.of(true), Transaction.addToHistory.of(false)] });
    } else view.dispatch({ effects });
  }, [options, session, handle]);

  return <div ref={host} className="note-editor" />;
}

/** Opens the editor's find panel. */
export function openFind(view: EditorView | undefined): void {
  if (view !== undefined) openSearchPanel(view);
}

/** Steps the editor's own history (used when the page runs an editor entry). */
export const editorUndo = cmUndo;
export const editorRedo = cmRedo;

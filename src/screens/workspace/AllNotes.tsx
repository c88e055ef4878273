// The shelf's home, all notes: how many the shelf holds and a search of their titles, the notes
// found listed as links to their pages. Ctrl (Cmd) + Shift + F anywhere in the workspace comes
// here with the search focused (the route's state asks for it).

import { useEffect, useRef, useState } from "react";
import { Link, useLocation } from "react-router-dom";

import type { TreeAnswer } from "../../app/shelf/tree/types";
import { notePath } from "../../lib/nav/paths";
import type { DeskPageProps } from "./deskPages";
import { labelOf } from "./treeNav";
import { useQuery } from "./useWorkspace";

/// How many found notes the page lists; the count says how many there are.
export const FOUND_SHOWN = 100;

/// The router state that asks the page to focus its search (a new value each time).
export const FOCUS_SEARCH = "tgFocusSearch";

export function AllNotes({ app, shelfId }: DeskPageProps) {
  const location = useLocation();
  const [text, setText] = useState("");
  const field = useRef<HTMLInputElement>(null);
  const asked = (location.state as Record<string, unknown> | null)?.[FOCUS_SEARCH];
  useEffect(() => {
    if (asked !== undefined) field.current?.focus();
  }, [asked]);

  const needle = text.trim();
  const all = useQuery(app, "shelf.tree", { openKeys: [], expandedLibraryIds: [], showArchived: false });
  const found = useQuery(app, "shelf.tree", needle === "" ? { openKeys: [], expandedLibraryIds: [], showArchived: false } : { openKeys: [], expandedLibraryIds: [], showArchived: false, filter: { name: "Search", rules: [{ kind: "title", text: needle }] } });
  const allNotes = all.status === "available" ? (all as unknown as TreeAnswer).rows.find((r) => r.kind === "allNotes") : undefined;
  const count = allNotes?.kind === "allNotes" ? allNotes.count : 0;
  const ids = needle !== "" && found.status === "available" ? (found as unknown as TreeAnswer).filterMatchNotes : [];

  return (
    <article className="desk-page desk-placeholder all-notes" aria-labelledby="desk-title">
      <h1 id="desk-title">All notes</h1>
      <p>{count === 0 ? "No notes yet. Make one with New note." : count.toLocaleString("en-US") + (count === 1 ? " note" : " notes") + " on this shelf."}</p>
      <div role="search" className="all-notes-search">
        <input ref={field} type="search" className="all-notes-field" aria-label="Search notes" placeholder="Search notes by title" value={text} onChange={(event) => setText(event.target.value)} />
      </div>
      {needle === "" ? null : (
        <>
          <p role="status" className="all-notes-found">
            {ids.length === 0 ? "No note has that in its title." : ids.length.toLocaleString("en-US") + (ids.length === 1 ? " note found" : " notes found") + (ids.length > FOUND_SHOWN ? "; the first " + FOUND_SHOWN.toLocaleString("en-US") + " are listed." : ".")}
          </p>
          <ul className="all-notes-list">
            {ids.slice(0, FOUND_SHOWN).map((id) => (
              <FoundNote key={id} app={app} shelfId={shelfId} id={id} />
            ))}
          </ul>
        </>
      )}
    </article>
  );
}

function FoundNote({ app, shelfId, id }: { app: DeskPageProps["app"]; shelfId: string; id: string }) {
  const answer = app.query("shelf.noteRow", { noteId: id });
  if (answer.status !== "available") return null;
  const row = answer["row"] as Parameters<typeof labelOf>[0];
  return (
    <li>
      <Link to={notePath(id, shelfId)}>{labelOf(row)}</Link>
    </li>
  );
}

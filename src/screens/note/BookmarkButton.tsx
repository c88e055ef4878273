// The note header's bookmark toggle: "Bookmark", or "Remove bookmark" (pressed) when the note is
// bookmarked; disabled while the person's marks are not open here or a change is being saved.
// Each press is one step of the page's undo history.

import { useState } from "react";

import type { ShelfApplication } from "../../app/shelf";
import { useQuery } from "../workspace/useWorkspace";

export function BookmarkButton({ app, noteId, onProblem }: { app: ShelfApplication; noteId: string; onProblem: (text: string) => void }) {
  const state = useQuery(app, "bookmarks.state", { subjects: [{ kind: "note", id: noteId }] });
  const [saving, setSaving] = useState(false);
  const subject = state.status === "available" ? (state["subjects"] as { bookmarked: boolean }[] | undefined)?.[0] : undefined;
  const bookmarked = subject?.bookmarked === true;

  const toggle = () => {
    if (saving) return;
    setSaving(true);
    void app
      .execute("bookmarks.set", { subjects: [{ kind: "note", id: noteId }], bookmarked: !bookmarked })
      .then(
        (out) => out.status !== "rejected",
        () => false,
      )
      .then((done) => {
        if (!done) onProblem(bookmarked ? "The bookmark could not be removed." : "The note could not be bookmarked.");
      })
      .finally(() => setSaving(false));
  };

  return (
    // While saving it is only marked disabled: a disabled button would drop the keyboard's focus.
    <button type="button" className="note-tool" aria-pressed={bookmarked} aria-disabled={saving} disabled={subject === undefined} onClick={toggle}>
      {bookmarked ? "Remove bookmark" : "Bookmark"}
    </button>
  );
}

// The workspace's Undo and Redo keys and their toast: installs the page-level key handler for
// the open shelf, tells the facade the route and whether the shelf pane or the page has the
// focus, and shows what the last Undo or Redo said.

import { useEffect, useRef, useState } from "react";

import type { ShelfApplication } from "../../app/shelf";
import { runUndo, type UndoToast } from "../../app/shelf/undo";
import type { Where } from "../../lib/history";
import { installUndoKeys } from "./undoKeys";

/** How long a toast stays before it goes by itself. */
const TOAST_MS = 6000;

export function useUndoKeys(app: ShelfApplication, shelfId: string, pathname: string): UndoToast | null {
  const [toast, setToast] = useState<UndoToast | null>(null);
  const where = useRef<Where>("page");
  const path = useRef(pathname);
  path.current = pathname;

  useEffect(() => {
    app.setPlace(pathname, where.current);
  }, [app, pathname]);

  useEffect(
    () =>
      installUndoKeys(document, {
        shelfId: () => shelfId,
        run: runUndo,
        toast: setToast,
        onPlace: (next) => {
          where.current = next;
          app.setPlace(path.current, next);
        },
      }),
    [app, shelfId],
  );

  useEffect(() => {
    if (toast === null) return;
    const timer = setTimeout(() => setToast(null), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);

  return toast;
}

export function UndoToastView({ toast }: { toast: UndoToast | null }) {
  return (
    <div className="undo-toast-region" role="status" aria-live="polite" data-toast="undo">
      {toast !== null && <p className={"undo-toast" + (toast.tone === "problem" ? " undo-toast-problem" : "")}>{toast.text}</p>}
    </div>
  );
}

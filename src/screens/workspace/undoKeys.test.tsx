import { cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { runUndo, type UndoToast } from "../../app/shelf/undo";
import { installUndoKeys, undoKeyDirection } from "./undoKeys";

function Layout() {
  return (
    <div>
      <nav className="shelf-pane" aria-label="Shelf">
        <button type="button">Trips</button>
        <input aria-label="Rename" />
      </nav>
      <section className="desk" aria-label="Page">
        <button type="button">Open</button>
        <input aria-label="Title" />
        <textarea aria-label="Notes" />
        <div contentEditable aria-label="Words" suppressContentEditableWarning>
          text
        </div>
        <div className="cm-editor">
          <button type="button">In editor</button>
        </div>
      </section>
      <div role="dialog" aria-label="Ask">
        <button type="button">Inside dialog</button>
      </div>
    </div>
  );
}

let stops: (() => void)[] = [];
afterEach(() => {
  for (const stop of stops) stop();
  stops = [];
});

function setup() {
  const view = render(<Layout />);
  const ran: string[] = [];
  const toasts: UndoToast[] = [];
  const places: string[] = [];
  const stop = installUndoKeys(document, {
    shelfId: () => "S1",
    run: async (shelfId, direction, where) => {
      ran.push(direction + " " + where);
      return runUndo(shelfId, direction, where);
    },
    toast: (t) => toasts.push(t),
    onPlace: (w) => places.push(w),
  });
  stops.push(stop);
  return { view, ran, toasts, places, stop };
}

afterEach(cleanup);

describe("undo keys", () => {
  it("reads Ctrl or Cmd with Z as undo, with Shift+Z or Y as redo, and nothing with Alt or while composing", () => {
    const k = (key: string, more: Record<string, boolean> = {}) => undoKeyDirection({ key, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...more });
    expect([k("z", { ctrlKey: true }), k("Z", { metaKey: true, shiftKey: true }), k("y", { ctrlKey: true }), k("z", { ctrlKey: true, altKey: true }), k("z", { ctrlKey: true, isComposing: true }), k("z"), k("y", { ctrlKey: true, shiftKey: true })]).toEqual(["undo", "redo", "redo", undefined, undefined, undefined, undefined]);
  });

  it("in the shelf pane runs the shelf history, and an empty one says so", async () => {
    const { view, ran, toasts, places, stop } = setup();
    const tree = view.getByRole("button", { name: "Trips" });
    fireEvent.pointerDown(tree);
    fireEvent.keyDown(tree, { key: "z", ctrlKey: true });
    await waitFor(() => expect(toasts).toHaveLength(1));
    fireEvent.keyDown(tree, { key: "z", ctrlKey: true, shiftKey: true });
    await waitFor(() => expect(toasts).toHaveLength(2));
    expect(ran).toEqual(["undo shelf", "redo shelf"]);
    expect(places).toEqual(["shelf"]);
    expect(toasts.map((t) => t.text)).toEqual(["Nothing to undo in the shelf.", "Nothing to redo in the shelf."]);
    expect(toasts.every((t) => t.key === "undo")).toBe(true);
    stop();
  });

  it("on the page runs the page's history", async () => {
    const { view, ran, toasts, stop } = setup();
    const open = view.getByRole("button", { name: "Open" });
    fireEvent.pointerDown(view.getByRole("button", { name: "Trips" }));
    fireEvent.focusIn(open);
    fireEvent.keyDown(open, { key: "y", ctrlKey: true });
    await waitFor(() => expect(toasts).toHaveLength(1));
    expect(ran).toEqual(["redo page"]);
    expect(toasts[0]?.text).toBe("Nothing to redo on this page.");
    stop();
  });

  it("does nothing to the workspace in a field, an editable element, the note editor, a dialog, or with a menu open", async () => {
    const { view, ran, stop } = setup();
    const targets = [view.getByLabelText("Rename"), view.getByLabelText("Title"), view.getByLabelText("Notes"), view.getByLabelText("Words"), view.getByRole("button", { name: "In editor" }), view.getByRole("button", { name: "Inside dialog" })];
    for (const t of targets) {
      fireEvent.keyDown(t, { key: "z", ctrlKey: true });
      fireEvent.keyDown(t, { key: "y", ctrlKey: true });
    }
    const menu = document.createElement("div");
    menu.setAttribute("role", "menu");
    document.body.appendChild(menu);
    fireEvent.keyDown(view.getByRole("button", { name: "Open" }), { key: "z", ctrlKey: true });
    menu.remove();
    fireEvent.keyDown(view.getByRole("button", { name: "Open" }), { key: "z", ctrlKey: true, altKey: true });
    await new Promise((r) => setTimeout(r, 0));
    expect(ran).toEqual([]);
    stop();
  });
});

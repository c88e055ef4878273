// The move dialog by keyboard: while a move runs its button keeps the focus (a focused button
// turned disabled drops it out of the dialog, where Escape and Tab no longer reach it), and a
// refusal hands the focus back to the folder list, so the person can choose another or leave.

import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import type { ShelfApplication } from "../../app/shelf";
import { MoveDialog } from "./RescuedPlace";

afterEach(cleanup);

const app = {
  query: () => ({ status: "available", folders: [{ id: null, path: "", canAdd: true }, { id: "F2", path: "Shared", canAdd: false }] }),
} as unknown as Pick<ShelfApplication, "query">;

describe("the move dialog", () => {
  it("keeps the focus inside while moving, and gives it to the folder list when the move is refused", async () => {
    let answer: (words: string | undefined) => void = () => undefined;
    const asked: (string | null)[] = [];
    let closed = 0;
    const refused: string[] = [];
    render(
      <MoveDialog
        app={app}
        onClose={() => closed++}
        onMove={(folderId) => {
          asked.push(folderId);
          return new Promise((resolve) => (answer = resolve));
        }}
        onRefused={(words) => refused.push(words)}
      />,
    );
    const list = screen.getByLabelText("Folder");
    expect(document.activeElement).toBe(list);
    fireEvent.change(list, { target: { value: "f:F2" } });
    const move = screen.getByRole("button", { name: "Move" });
    move.focus();
    fireEvent.submit(move.closest("form") as HTMLFormElement);
    // A second press while the first runs asks nothing more.
    fireEvent.submit(move.closest("form") as HTMLFormElement);
    expect(asked).toEqual(["F2"]);
    expect(move.hasAttribute("disabled")).toBe(false);
    expect(move.getAttribute("aria-disabled")).toBe("true");
    expect(document.activeElement).toBe(move);

    await act(async () => answer("You can't add to that folder. Choose another."));
    expect(screen.getByRole("alert").textContent).toBe("You can't add to that folder. Choose another.");
    expect(refused).toEqual(["You can't add to that folder. Choose another."]);
    expect(document.activeElement).toBe(list);
    fireEvent.keyDown(document.activeElement as Element, { key: "Escape" });
    expect(closed).toBe(1);
  });
});

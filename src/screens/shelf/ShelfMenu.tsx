// The shelf menu: the switcher between this device's shelves (and, signed in, the account's),
// the shelf dialogs, and the way to sign in to sync. A disclosure: the button opens the list, Escape closes it and focus returns.

import { useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router-dom";

import { pageShelves } from "../../app/shelves/pageShelves";
import { unopenableShelves, WORDS } from "../../app/shelves/words";
import { getAuthUserId } from "../../lib/authScope";
import { shelfHomePath } from "../../lib/nav/paths";
import { AccountMenuItems } from "../settings/AccountMenu";
import { CloseHereDialog, DeletedShelvesDialog, LeaveShelfDialog } from "./AccountShelfDialogs";
import { DeleteShelfDialog, NewShelfDialog, RenameShelfDialog } from "./ShelfDialogs";
import { useAccountShelves, useDeviceShelves, useUnopenableShelves } from "./useShelf";

type Open = "new" | "rename" | "delete" | "leave" | "close" | "deleted" | null;

export function ShelfMenu({ shelfId, name }: { shelfId: string; name: string }) {
  const navigate = useNavigate();
  const shelves = useDeviceShelves();
  const [expanded, setExpanded] = useState(false);
  const [dialog, setDialog] = useState<Open>(null);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const device = pageShelves().list.isDeviceShelf(shelfId);
  const signedIn = getAuthUserId() !== null;
  const accountShelves = useAccountShelves();
  const unopenable = useUnopenableShelves();
  const role = accountShelves.find((shelf) => shelf.id === shelfId)?.role;
  const owner = device || role === "owner";

  // The open list takes focus; Escape inside it closes it and gives focus back to the button.
  useEffect(() => {
    const root = list.current;
    if (!expanded || root === null) return;
    root.querySelector<HTMLElement>("button")?.focus();
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.stopPropagation();
      setExpanded(false);
      button.current?.focus();
    };
    root.addEventListener("keydown", onKeyDown);
    return () => root.removeEventListener("keydown", onKeyDown);
  }, [expanded]);

  // A dialog closed gives focus back to the menu's button (the item that opened it is gone).
  const closeDialog = () => {
    setDialog(null);
    button.current?.focus();
  };

  const choose = (next: Open) => {
    setExpanded(false);
    setDialog(next);
  };

  return (
    <div className="shelf-menu">
      <button
        ref={button}
        type="button"
        className="shelf-menu-button"
        aria-expanded={expanded}
        aria-controls="shelf-menu-list"
        onClick={() => setExpanded((open) => !open)}
      >
        {name}
        <span aria-hidden="true"> ▾</span>
      </button>
      {expanded ? (
        <div ref={list} id="shelf-menu-list" className="shelf-menu-list">
          <h2 className="shelf-menu-heading">Shelves on this device</h2>
          <ul>
            {shelves.map((shelf) => (
              <li key={shelf.shelfId}>
                <button
                  type="button"
                  className="shelf-menu-item"
                  aria-current={shelf.shelfId === shelfId ? "page" : undefined}
                  onClick={() => {
                    setExpanded(false);
                    navigate(shelfHomePath(shelf.shelfId));
                  }}
                >
                  {shelf.name}
                  {shelf.syncing ? " (syncing)" : ""}
                </button>
              </li>
            ))}
          </ul>
          {signedIn ? (
            <>
              <h2 className="shelf-menu-heading">Your shelves</h2>
              <ul>
                {accountShelves.map((shelf) => (
                  <li key={shelf.id}>
                    <button
                      type="button"
                      className="shelf-menu-item"
                      aria-current={shelf.id === shelfId ? "page" : undefined}
                      onClick={() => {
                        setExpanded(false);
                        navigate(shelfHomePath(shelf.id));
                      }}
                    >
                      {shelf.name === "" ? "Shelf" : shelf.name}
                    </button>
                  </li>
                ))}
              </ul>
              {unopenable > 0 ? <p className="shelf-menu-note">{unopenableShelves(unopenable)}</p> : null}
            </>
          ) : null}
          <hr />
          <button type="button" className="shelf-menu-item" onClick={() => choose("new")}>
            New shelf…
          </button>
          {owner ? (
            <>
              <button type="button" className="shelf-menu-item" onClick={() => choose("rename")}>
                Rename shelf…
              </button>
              <button type="button" className="shelf-menu-item" onClick={() => choose("delete")}>
                Delete this shelf…
              </button>
            </>
          ) : null}
          {!device && role !== undefined && role !== "owner" ? (
            <button type="button" className="shelf-menu-item" onClick={() => choose("leave")}>
              Leave this shelf…
            </button>
          ) : null}
          {!device && signedIn ? (
            <button type="button" className="shelf-menu-item" onClick={() => choose("close")}>
              Close on this device…
            </button>
          ) : null}
          {signedIn ? (
            <button type="button" className="shelf-menu-item" onClick={() => choose("deleted")}>
              Deleted shelves…
            </button>
          ) : null}
          {signedIn ? null : (
            <button
              type="button"
              className="shelf-menu-item"
              onClick={() => {
                setExpanded(false);
                navigate("/login");
              }}
            >
              {WORDS.signInToSync}
            </button>
          )}
          <hr />
          <AccountMenuItems
            onChosen={() => {
              setExpanded(false);
              button.current?.focus();
            }}
          />
        </div>
      ) : null}
      {dialog === "new" ? <NewShelfDialog onClose={closeDialog} /> : null}
      {dialog === "rename" ? <RenameShelfDialog shelfId={shelfId} name={name} onClose={closeDialog} /> : null}
      {dialog === "delete" ? <DeleteShelfDialog shelfId={shelfId} name={name} onClose={closeDialog} /> : null}
      {dialog === "leave" ? <LeaveShelfDialog shelfId={shelfId} onClose={closeDialog} /> : null}
      {dialog === "close" ? <CloseHereDialog shelfId={shelfId} name={name} onClose={closeDialog} /> : null}
      {dialog === "deleted" ? <DeletedShelvesDialog onClose={closeDialog} /> : null}
    </div>
  );
}

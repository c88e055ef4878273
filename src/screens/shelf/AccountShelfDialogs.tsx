// The shelf dialogs of a signed-in account's shelves: leave a shelf, close it on this device, and
// the list of deleted shelves with Restore.

import { useMemo, useRef, useState, useSyncExternalStore, type FormEvent } from "react";
import { useNavigate } from "react-router-dom";

import { accountApplication, type DeletedShelf, type Observer } from "../../app/account";
import { closePrompt, closeRefusalWords, deletedLine, LEAVE_WORDS, restoreWords, shelfRefusalWords, WORDS } from "../../app/shelves/words";
import { Dialog } from "../../components/Dialog";

function Words({ words, role = "alert" }: { words: string | null; role?: "alert" | "status" }) {
  return words === null ? null : (
    <p className={role === "alert" ? "dialog-error" : "dialog-note"} role={role}>
      {words}
    </p>
  );
}

function Buttons({ onClose, action, danger = false, busy }: { onClose: () => void; action: string; danger?: boolean; busy: boolean }) {
  return (
    <div className="dialog-buttons">
      <button type="button" className="button" onClick={onClose}>
        Cancel
      </button>
      <button type="submit" className={danger ? "button button-danger" : "button button-primary"} disabled={busy}>
        {action}
      </button>
    </div>
  );
}

type Refusal = { status: string; reason?: string; changes?: number; files?: number; keptOnlyHere?: readonly string[] };

export function LeaveShelfDialog({ shelfId, onClose }: { shelfId: string; onClose: () => void }) {
  const navigate = useNavigate();
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    setBusy(true);
    const app = accountApplication();
    const answer = (await app.leaveShelf({ shelfId })) as Refusal;
    setBusy(false);
    if (answer.status === "done") {
      onClose();
      navigate("/", { replace: true });
    } else if (answer.reason === "session_ended") {
      app.endSession({ reason: "leave shelf unauthorized" });
      onClose();
    } else setFailure(shelfRefusalWords(answer.reason ?? "", "leave"));
  };
  return (
    <Dialog title={LEAVE_WORDS.title} onClose={onClose}>
      <form onSubmit={(event) => void submit(event)}>
        <p>{LEAVE_WORDS.body}</p>
        <Words words={failure} />
        <Buttons onClose={onClose} action="Leave" danger busy={busy} />
      </form>
    </Dialog>
  );
}

export function CloseHereDialog({ shelfId, name, onClose }: { shelfId: string; name: string; onClose: () => void }) {
  const navigate = useNavigate();
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    setBusy(true);
    setFailure(null);
    const answer = (await accountApplication().closeShelfHere({ shelfId })) as Refusal;
    setBusy(false);
    if (answer.status === "closed") {
      onClose();
      navigate("/", { replace: true });
    } else setFailure(answer.reason === "failed" ? WORDS.closeThrew : closeRefusalWords({ ...answer, reason: answer.reason ?? "" }));
  };
  return (
    <Dialog title="Close this shelf on this device?" onClose={onClose}>
      <form onSubmit={(event) => void submit(event)}>
        <p>{closePrompt(name)}</p>
        {failure === null ? null : (
          <div role="alert" className="dialog-error">
            <p>
              <strong>{WORDS.closeTitle}</strong>
            </p>
            <p>{failure}</p>
          </div>
        )}
        <Buttons onClose={onClose} action="Close on this device" busy={busy} />
      </form>
    </Dialog>
  );
}

function useDeleted(): readonly DeletedShelf[] {
  const observer = useMemo(() => accountApplication().observeDeletedShelves() as Observer<readonly DeletedShelf[]>, []);
  return useSyncExternalStore(observer.subscribe, observer.getSnapshot);
}

/// The deleted shelves with Restore and what the last restore said; `afterRestore` runs after each
/// (the restored shelf's button leaves the list, so the caller puts focus somewhere that stays).
export function DeletedShelvesList({ afterRestore }: { afterRestore?: () => void }) {
  const deleted = useDeleted();
  const [told, setTold] = useState<{ words: string; done: boolean } | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const now = Date.now();
  const restore = async (shelf: DeletedShelf) => {
    if (busy !== null) return;
    setBusy(shelf.shelfId);
    const answer = (await accountApplication().restoreShelf({ shelfId: shelf.shelfId })) as Refusal;
    setBusy(null);
    setTold({ words: restoreWords(shelf.name, answer), done: answer.status === "done" });
    afterRestore?.();
  };
  return (
    <>
      {deleted.length === 0 ? (
        <p>{WORDS.deletedEmpty}</p>
      ) : (
        <ul className="deleted-shelves">
          {deleted.map((shelf) => {
            const line = deletedLine(shelf, now);
            return (
              <li key={shelf.shelfId}>
                <span className="deleted-shelf-name" id={"deleted-name-" + shelf.shelfId}>
                  {shelf.name}
                </span>
                <span className="deleted-shelf-when" id={"deleted-when-" + shelf.shelfId}>
                  {line.words}
                </span>
                {/* Named by its visible word; which shelf it restores, and until when, is its description. */}
                <button
                  type="button"
                  className="button"
                  disabled={!line.restorable}
                  aria-describedby={`deleted-name-${shelf.shelfId} deleted-when-${shelf.shelfId}`}
                  onClick={() => void restore(shelf)}
                >
                  Restore
                </button>
              </li>
            );
          })}
        </ul>
      )}
      <Words words={told?.words ?? null} role={told?.done === true ? "status" : "alert"} />
    </>
  );
}

export function DeletedShelvesDialog({ onClose }: { onClose: () => void }) {
  const closeButton = useRef<HTMLButtonElement>(null);
  return (
    <Dialog title="Deleted shelves" onClose={onClose}>
      <DeletedShelvesList afterRestore={() => closeButton.current?.focus()} />
      <div className="dialog-buttons">
        <button ref={closeButton} type="button" className="button" onClick={onClose}>
          Close
        </button>
      </div>
    </Dialog>
  );
}

// The shelf dialogs: new shelf, rename, and delete by typing the shelf's name, for a shelf of
// this device or of the account. An open device shelf is left before it is deleted; deleting the
// open synced shelf goes home.

import { useState, type FormEvent } from "react";
import { useNavigate } from "react-router-dom";

import { accountApplication } from "../../app/account";
import { pageShelves } from "../../app/shelves/pageShelves";
import { deletePrompt, shelfRefusalWords, WORDS } from "../../app/shelves/words";
import { Dialog } from "../../components/Dialog";
import { getAuthUserId } from "../../lib/authScope";
import { shelfHomePath } from "../../lib/nav/paths";
import { shelfCaches } from "../../lib/shelfCache";

/** How long deleting the open shelf waits for the switch to another: 100 looks, 50 ms apart. */
const SWITCH_LOOKS = 100;
const SWITCH_LOOK_MS = 50;

function Failure({ words }: { words: string | null }) {
  return words === null ? null : (
    <p className="dialog-error" role="alert">
      {words}
    </p>
  );
}

/** Cancel, then the dialog's own action, which submits its form. */
function Buttons({ onClose, action, danger = false, disabled = false }: { onClose: () => void; action: string; danger?: boolean; disabled?: boolean }) {
  return (
    <div className="dialog-buttons">
      <button type="button" className="button" onClick={onClose}>
        Cancel
      </button>
      <button type="submit" className={danger ? "button button-danger" : "button button-primary"} disabled={disabled}>
        {action}
      </button>
    </div>
  );
}

export function NewShelfDialog({ onClose }: { onClose: () => void }) {
  const navigate = useNavigate();
  const signedIn = getAuthUserId() !== null;
  const canKeep = pageShelves().engines !== undefined;
  const [name, setName] = useState("");
  const [where, setWhere] = useState<"online" | "device">(signedIn ? "online" : "device");
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (name.trim() === "" || busy) return;
    setBusy(true);
    setFailure(null);
    if (where === "device" || !signedIn) {
      const answer = await pageShelves().ops.createDeviceShelf({ name });
      setBusy(false);
      if (answer.status === "done") {
        onClose();
        navigate(shelfHomePath(answer.shelfId));
      } else setFailure(WORDS.deviceMakeTitle + ". " + WORDS.deviceMake);
      return;
    }
    const answer = (await accountApplication().createShelf({ name })) as { status: string; shelfId?: string; reason?: string };
    setBusy(false);
    if (answer.status === "done" && typeof answer.shelfId === "string") {
      onClose();
      navigate(shelfHomePath(answer.shelfId));
    } else setFailure(answer.reason === "shelves_full" ? "No room for another synced shelf" : WORDS.makeFailed);
  };

  return (
    <Dialog title="New shelf" onClose={onClose}>
      <form onSubmit={(event) => void submit(event)}>
        <p>Create new: an empty shelf.</p>
        <label htmlFor="new-shelf-name">Shelf name</label>
        <input id="new-shelf-name" type="text" value={name} onChange={(event) => setName(event.target.value)} autoComplete="off" />
        {signedIn && canKeep ? (
          <fieldset>
            <legend>Where it lives</legend>
            <label className="dialog-choice">
              <input type="radio" name="where" checked={where === "online"} onChange={() => setWhere("online")} />
              Cloud: in your account, on every device you sign in on.
            </label>
            <label className="dialog-choice">
              <input type="radio" name="where" checked={where === "device"} onChange={() => setWhere("device")} />
              This device: here alone, with no account.
            </label>
          </fieldset>
        ) : null}
        <Failure words={failure} />
        <Buttons onClose={onClose} action="Create" disabled={name.trim() === "" || busy} />
      </form>
    </Dialog>
  );
}

export function RenameShelfDialog({ shelfId, name, onClose }: { shelfId: string; name: string; onClose: () => void }) {
  const [value, setValue] = useState(name);
  const [failure, setFailure] = useState<string | null>(null);
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (value.trim() === "") {
      setFailure(shelfRefusalWords("bad_name", "rename"));
      return;
    }
    if (pageShelves().list.isDeviceShelf(shelfId)) {
      const answer = await pageShelves().ops.renameDeviceShelf({ shelfId, name: value });
      if (answer.status === "done") onClose();
      else setFailure(WORDS.deviceRenameTitle + ". " + WORDS.deviceRename);
      return;
    }
    const app = accountApplication();
    const answer = (await app.renameShelf({ shelfId, name: value })) as { status: string; reason?: string };
    if (answer.status === "done") onClose();
    else if (answer.reason === "session_ended") {
      app.endSession({ reason: "rename shelf unauthorized" });
      onClose();
    } else setFailure(shelfRefusalWords(answer.reason ?? "", "rename"));
  };
  return (
    <Dialog title="Rename shelf" onClose={onClose}>
      <form onSubmit={(event) => void submit(event)}>
        <label htmlFor="rename-shelf-name">Shelf name</label>
        <input id="rename-shelf-name" type="text" value={value} onChange={(event) => setValue(event.target.value)} autoComplete="off" />
        <Failure words={failure} />
        <Buttons onClose={onClose} action="Rename" />
      </form>
    </Dialog>
  );
}

async function switchedTo(other: string): Promise<boolean> {
  for (let look = 0; look < SWITCH_LOOKS; look++) {
    if (shelfCaches.currentShelf() === other) return true;
    await new Promise((resolve) => setTimeout(resolve, SWITCH_LOOK_MS));
  }
  return shelfCaches.currentShelf() === other;
}

export function DeleteShelfDialog({ shelfId, name, onClose }: { shelfId: string; name: string; onClose: () => void }) {
  const navigate = useNavigate();
  const device = pageShelves().list.isDeviceShelf(shelfId);
  const [typed, setTyped] = useState("");
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    if (typed.trim() !== name.trim()) {
      setFailure(shelfRefusalWords("name_mismatch", "delete"));
      return;
    }
    setBusy(true);
    const shelves = pageShelves();
    if (!device) {
      const app = accountApplication();
      const answer = (await app.deleteShelf({ shelfId, typedName: typed })) as { status: string; reason?: string };
      setBusy(false);
      if (answer.status === "done") {
        onClose();
        if (shelfCaches.currentShelf() === shelfId) navigate("/", { replace: true });
      } else if (answer.reason === "session_ended") {
        app.endSession({ reason: "delete shelf unauthorized" });
        onClose();
      } else setFailure(shelfRefusalWords(answer.reason ?? "", "delete"));
      return;
    }
    // The open shelf is left first: another device shelf opens, then this one goes.
    if (shelfCaches.currentShelf() === shelfId) {
      const home = await shelves.ops.findDeviceHome({ avoid: shelfId });
      if (home.status !== "shelf") {
        setBusy(false);
        setFailure(WORDS.noOtherDeviceShelf);
        return;
      }
      navigate(shelfHomePath(home.shelfId), { replace: true });
      if (!(await switchedTo(home.shelfId))) {
        setBusy(false);
        setFailure(WORDS.noOtherDeviceShelf);
        return;
      }
    }
    const answer = await shelves.ops.deleteDeviceShelf({ shelfId, typedName: typed });
    setBusy(false);
    if (answer.status === "done") onClose();
    else setFailure(answer.status === "refused" ? shelfRefusalWords(answer.reason, "delete") : "That did not work.");
  };
  return (
    <Dialog title="Delete this shelf" onClose={onClose}>
      <form onSubmit={(event) => void submit(event)}>
        <p id="delete-shelf-prompt">{deletePrompt(name, device)}</p>
        <label htmlFor="delete-shelf-name">Shelf name</label>
        <input id="delete-shelf-name" type="text" value={typed} aria-describedby="delete-shelf-prompt" onChange={(event) => setTyped(event.target.value)} autoComplete="off" />
        <Failure words={failure} />
        <Buttons onClose={onClose} action="Delete" danger disabled={typed.trim() === "" || busy} />
      </form>
    </Dialog>
  );
}

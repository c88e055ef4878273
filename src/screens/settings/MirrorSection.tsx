// The "Markdown Mirror" section: one switch per shelf with its status line and, for a shelf that
// is on, "Open folder". Turning a shelf off first shows what its folder's removal would do.

import { useId, useState } from "react";

import { eraseConfirmation, statusLine, type EraseConfirmation, type LocalCopyRow, type LocalCopyState } from "../../lib/mirror";
import { Dialog } from "../../components/Dialog";
import { useAccount, useObserved } from "../account/useAccount";

/// Asks for the erase plan and the person's confirmation before turning a shelf's mirror off.
function useMirrorSwitch() {
  const app = useAccount();
  const [asking, setAsking] = useState<{ shelfId: string; confirmation: EraseConfirmation } | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const toggle = (shelfId: string, name: string, state: LocalCopyState, on: boolean) => {
    if (busy !== null) return;
    if (on) {
      setBusy(shelfId);
      void app.setLocalCopy({ shelfId, on: true }).finally(() => setBusy(null));
      return;
    }
    setBusy(shelfId);
    void app
      .localCopyErasePlan({ shelfId })
      .then((plan) => setAsking({ shelfId, confirmation: eraseConfirmation(name, plan, state) }))
      .finally(() => setBusy(null));
  };
  const dialog =
    asking === null ? null : (
      <Dialog title={asking.confirmation.title} onClose={() => setAsking(null)}>
        {asking.confirmation.lines.map((line) => (
          <p key={line}>{line}</p>
        ))}
        <div className="dialog-buttons">
          <button type="button" className="button" onClick={() => setAsking(null)}>
            Cancel
          </button>
          <button
            type="button"
            className="button button-danger"
            onClick={() => {
              const { shelfId, confirmation } = asking;
              setAsking(null);
              setBusy(shelfId);
              const forGood = confirmation.deleteForGood.length > 0 ? { deleteForGood: confirmation.deleteForGood } : {};
              void app.setLocalCopy({ shelfId, on: false, ...forGood }).finally(() => setBusy(null));
            }}
          >
            {asking.confirmation.confirm}
          </button>
        </div>
      </Dialog>
    );
  return { toggle, dialog, busy };
}

function MirrorRow({ row, label, onToggle, busy }: { row: LocalCopyRow; label: string; onToggle: (on: boolean) => void; busy: boolean }) {
  const app = useAccount();
  const id = useId();
  const lineId = useId();
  return (
    <li className="settings-mirror-row" data-shelf-id={row.shelfId}>
      <input
        id={id}
        type="checkbox"
        role="switch"
        checked={row.state.on}
        disabled={busy}
        aria-describedby={lineId}
        onChange={(event) => onToggle(event.target.checked)}
      />
      <div className="settings-mirror-text">
        <label htmlFor={id}>{label}</label>
        <small id={lineId} className="settings-help" data-status={row.state.status}>
          {statusLine(row.state, row.erasing)}
        </small>
      </div>
      {row.state.on ? (
        <button type="button" className="button" onClick={() => void app.openLocalCopyFolder({ shelfId: row.shelfId })}>
          Open folder
        </button>
      ) : null}
    </li>
  );
}

export function MirrorSection() {
  const app = useAccount();
  const rows = useObserved(app.observeLocalCopies());
  const { toggle, dialog, busy } = useMirrorSwitch();
  return (
    <div className="settings-section-body">
      <p>Checked shelves appear as a cloud drive on your computer.</p>
      <ul className="settings-mirror">
        {rows.map((row) => (
          <MirrorRow
            key={row.shelfId}
            row={row}
            label={`Markdown Mirror for ${row.name}`}
            busy={busy === row.shelfId}
            onToggle={(on) => toggle(row.shelfId, row.name, row.state, on)}
          />
        ))}
      </ul>
      {dialog}
    </div>
  );
}

/// The same switch in a shelf's own settings, labelled "Markdown Mirror".
export function ShelfMirrorSwitch({ shelfId, name }: { shelfId: string; name: string }) {
  const app = useAccount();
  const rows = useObserved(app.observeLocalCopies());
  const { toggle, dialog, busy } = useMirrorSwitch();
  const row = rows.find((r) => r.shelfId === shelfId);
  if (row === undefined || !row.state.available) return null;
  return (
    <>
      <ul className="settings-mirror">
        <MirrorRow row={{ ...row, name }} label="Markdown Mirror" busy={busy === shelfId} onToggle={(on) => toggle(shelfId, name, row.state, on)} />
      </ul>
      {dialog}
    </>
  );
}

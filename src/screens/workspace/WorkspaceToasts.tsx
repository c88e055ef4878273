// The workspace's toasts: the ended session (with "Sign in", shown again fifteen minutes after
// a dismissal while the session stays ended) and changes the person's access did not allow.

import { useEffect, useState, useSyncExternalStore } from "react";
import { useNavigate } from "react-router-dom";

import { getAuthUserId, sessionWasEnded, subscribeAuthScope, subscribeSessionEnded } from "../../lib/authScope";
import { localCommitPorts, onAccessRefused } from "../../lib/localCommit";
import { accessWords, signedOutShows, SIGNED_OUT_AGAIN_MS, SIGNED_OUT_WORDS } from "./toasts";
import { rescuedPath } from "../../lib/nav/paths";
import { useRescuedArrival } from "../rescued/useRescuedArrival";
import { RESCUED_WORDS } from "../rescued/words";

function subscribeSession(listener: () => void): () => void {
  const stops = [subscribeAuthScope(listener), subscribeSessionEnded(() => listener())];
  return () => {
    for (const stop of stops) stop();
  };
}

export function WorkspaceToasts({ shelfId }: { shelfId: string }) {
  const navigate = useNavigate();
  const ended = useSyncExternalStore(subscribeSession, () => {
    if (localCommitPorts().isDeviceShelf(shelfId)) return false;
    const uid = getAuthUserId();
    return uid !== null && sessionWasEnded(uid);
  });
  const [dismissedAt, setDismissedAt] = useState<number | null>(null);
  const [, wake] = useState(0);
  const [access, setAccess] = useState<string | null>(null);

  useEffect(() => onAccessRefused((shelf, reason) => shelf === shelfId && setAccess(accessWords(reason))), [shelfId]);
  useEffect(() => {
    if (dismissedAt === null) return;
    const timer = setTimeout(() => wake((n) => n + 1), Math.max(0, dismissedAt + SIGNED_OUT_AGAIN_MS - Date.now()));
    return () => clearTimeout(timer);
  }, [dismissedAt]);

  const rescued = useRescuedArrival(shelfId);
  const signedOut = signedOutShows(ended, dismissedAt, Date.now());
  if (!signedOut && access === null && !rescued.shown) return null;
  return (
    <div className="workspace-toasts" role="region" aria-label="Notifications">
      {signedOut ? (
        <div className="workspace-toast" role="status">
          <p>{SIGNED_OUT_WORDS}</p>
          <button type="button" className="pane-button" onClick={() => navigate("/login")}>
            Sign in
          </button>
          <button type="button" className="pane-button" onClick={() => setDismissedAt(Date.now())}>
            Dismiss
          </button>
        </div>
      ) : null}
      {rescued.shown ? (
        <div className="workspace-toast" role="status" data-toast="rescued">
          <p>{RESCUED_WORDS.rescued}</p>
          <button
            type="button"
            className="pane-button"
            onClick={() => {
              rescued.dismiss();
              navigate(rescuedPath(null, shelfId));
            }}
          >
            Open Rescued
          </button>
          <button type="button" className="pane-button" onClick={rescued.dismiss}>
            Dismiss
          </button>
        </div>
      ) : null}
      {access !== null ? (
        <div className="workspace-toast" role="status">
          <p>{access}</p>
          <button type="button" className="pane-button" onClick={() => setAccess(null)}>
            Dismiss
          </button>
        </div>
      ) : null}
    </div>
  );
}

// "/s/:shelfId": opens the shelf and shows its workspace, or the words of why it could not.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Navigate, useNavigate, useParams } from "react-router-dom";

import { accountApplication } from "../../app/account";
import { frameStep, isOpenableShelfId, type FrameStep, type OpenAnswer } from "../../app/shelves/frame";
import { pageShelves } from "../../app/shelves/pageShelves";
import { WORDS } from "../../app/shelves/words";
import { Workspace } from "../workspace/Workspace";
import { useClosedHere, useDeviceShelves, useShelfGone, useShelfLabel } from "./useShelf";

import "./shelf.css";

type Shown = { kind: "opening" } | { kind: "open" } | { kind: "words"; step: Extract<FrameStep, { kind: "message" }> };

export function ShelfFrame() {
  const { shelfId } = useParams();
  if (!isOpenableShelfId(shelfId)) return <Navigate to="/" replace />;
  return <OpenShelf key={shelfId} shelfId={shelfId} />;
}

function OpenShelf({ shelfId }: { shelfId: string }) {
  const navigate = useNavigate();
  const shelves = pageShelves();
  const remembered = useMemo(() => shelves.gone.askedAgain(shelfId), [shelves, shelfId]);
  const [shown, setShown] = useState<Shown>(remembered === undefined ? { kind: "opening" } : { kind: "words", step: { kind: "message", words: [remembered] } });
  const [attempt, setAttempt] = useState(0);
  const goHome = useCallback(() => navigate("/", { replace: true }), [navigate]);

  useEffect(() => {
    if (remembered !== undefined) return;
    let live = true;
    setShown({ kind: "opening" });
    void (accountApplication().openShelf({ shelfId }) as Promise<OpenAnswer>).then((answer) => {
      if (!live) return;
      const step = frameStep(answer);
      if (step.kind === "workspace") setShown({ kind: "open" });
      else if (step.kind === "home") {
        if (answer.status === "gone") shelves.gone.remember(shelfId);
        goHome();
      } else if (step.kind === "message") setShown({ kind: "words", step });
    });
    return () => {
      live = false;
    };
  }, [shelves, shelfId, attempt, remembered, goHome]);

  const closedHere = useClosedHere(shelfId);
  const gone = useShelfGone(shelfId);
  // A device shelf another window deleted leaves this one too: its engine is closed under it.
  const deviceShelves = useDeviceShelves();
  const listed = deviceShelves.some((shelf) => shelf.shelfId === shelfId);
  const wasListed = useRef(false);
  if (listed) wasListed.current = true;
  const leftDevice = wasListed.current && !listed;
  useEffect(() => {
    if (shown.kind !== "open") return;
    if (closedHere || leftDevice) goHome();
    // Opened again, a shelf the service stopped serving answers "gone": the list is read again,
    // the shelf remembered (asked for again soon, it says why) and the frame goes home.
    else if (gone) setAttempt((n) => n + 1);
  }, [closedHere, leftDevice, gone, shown.kind, goHome]);

  if (shown.kind === "opening") {
    return (
      <div className="shelf-frame shelf-frame-waiting">
        <p role="status">Opening the shelf…</p>
      </div>
    );
  }
  if (shown.kind === "words") {
    return (
      <div className="shelf-frame shelf-frame-waiting">
        {shown.step.words.map((words) => (
          <p key={words} role="alert">
            {words}
          </p>
        ))}
        {shown.step.action === "retry" ? (
          <button type="button" className="button" onClick={() => setAttempt((n) => n + 1)}>
            {WORDS.tryAgain}
          </button>
        ) : shown.step.action === "signIn" ? (
          <button type="button" className="button" onClick={() => navigate("/login")}>
            {WORDS.signIn}
          </button>
        ) : (
          <button type="button" className="button" onClick={goHome}>
            Go to your shelves
          </button>
        )}
      </div>
    );
  }
  return <ShelfView shelfId={shelfId} />;
}

function ShelfView({ shelfId }: { shelfId: string }) {
  const deviceShelves = useDeviceShelves();
  const label = useShelfLabel(shelfId);
  const name = deviceShelves.find((shelf) => shelf.shelfId === shelfId)?.name ?? (label === "" ? "Shelf" : label);
  return <Workspace shelfId={shelfId} name={name} />;
}

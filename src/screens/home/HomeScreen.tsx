// "/": the shelf a window opens. Signed out in the desktop shell it always goes to the device
// home, which makes "My Shelf" on an empty device, so a first start writes at once.

import { useEffect, useState } from "react";
import { Navigate, useLocation, useNavigate } from "react-router-dom";

import { accountApplication } from "../../app/account";
import { homeStep } from "../../app/shelves/home";
import { pageShelves } from "../../app/shelves/pageShelves";
import { WORDS } from "../../app/shelves/words";
import { getAuthUserId } from "../../lib/authScope";
import { isDesktopShell, isPhoneShell } from "../../lib/boot/platform";
import { shelfHomePath } from "../../lib/nav/paths";

import "./home.css";

type Shown = { kind: "waiting"; words: string } | { kind: "failed"; words: string } | { kind: "none" };

export function HomeScreen() {
  const navigate = useNavigate();
  const { search } = useLocation();
  const shelves = pageShelves();
  const signedIn = getAuthUserId() !== null;
  const step = homeStep({
    signedIn,
    shell: isDesktopShell() || isPhoneShell(),
    deviceShelves: shelves.engines !== undefined,
    anyDeviceShelf: shelves.list.deviceShelves().length > 0,
    homeShelf: signedIn ? accountApplication().readHomeShelf() : null,
  });
  const [shown, setShown] = useState<Shown>({ kind: "waiting", words: WORDS.openingDevice });
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    let live = true;
    const go = (shelfId: string) => live && navigate(shelfHomePath(shelfId) + search, { replace: true });
    if (step.kind === "deviceHome") {
      setShown({ kind: "waiting", words: WORDS.openingDevice });
      void shelves.ops.findDeviceHome().then((answer) => {
        if (answer.status === "shelf") go(answer.shelfId);
        else if (live) setShown({ kind: "failed", words: WORDS.deviceListFailed });
      });
    } else if (step.kind === "findHome") {
      setShown({ kind: "waiting", words: "" });
      void accountApplication()
        .findHomeShelf()
        .then((answer) => {
          if (answer.status === "shelf") go(answer.shelfId);
          else if (live) setShown(answer.status === "none" ? { kind: "none" } : { kind: "failed", words: WORDS.listFailed });
        });
    }
    return () => {
      live = false;
    };
  }, [step.kind, attempt, navigate, search, shelves]);

  if (step.kind === "redirect") return <Navigate to={shelfHomePath(step.shelfId) + search} replace />;
  if (step.kind === "login" || step.kind === "signInScreen") return <Navigate to="/login" replace />;
  return (
    <div className="home-screen">
      {shown.kind === "waiting" ? (
        <p className="home-words" role="status">
          {shown.words}
        </p>
      ) : shown.kind === "none" ? (
        <p className="home-words">{WORDS.noShelfYet}</p>
      ) : (
        <>
          <p className="home-words" role="alert">
            {shown.words}
          </p>
          <button type="button" className="button" onClick={() => setAttempt((n) => n + 1)}>
            {WORDS.tryAgain}
          </button>
        </>
      )}
    </div>
  );
}

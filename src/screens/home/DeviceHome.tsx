// "/" signed out: in the desktop shell a signed-out window always goes to the device home, which
// makes "My Shelf" on an empty device, so a first start writes at once with nothing waiting on
// the network; sign-in stays one step away in the shelf menu. Where the device cannot keep
// shelves, the window goes to the sign-in screen.

import { useEffect, useState } from "react";
import { Navigate, useLocation, useNavigate } from "react-router-dom";

import { homeStep } from "../../app/shelves/home";
import { pageShelves } from "../../app/shelves/pageShelves";
import { WORDS } from "../../app/shelves/words";
import { isDesktopShell, isPhoneShell } from "../../lib/boot/platform";
import { shelfHomePath } from "../../lib/nav/paths";
import { RescuedHomeLine } from "../rescued/RescuedHomeLine";

import "./home.css";

type Shown = { kind: "waiting" } | { kind: "failed" };

export function DeviceHome() {
  const navigate = useNavigate();
  const { search } = useLocation();
  const shelves = pageShelves();
  const step = homeStep({
    signedIn: false,
    shell: isDesktopShell() || isPhoneShell(),
    deviceShelves: shelves.engines !== undefined,
    anyDeviceShelf: shelves.list.deviceShelves().length > 0,
    homeShelf: null,
  });
  const [shown, setShown] = useState<Shown>({ kind: "waiting" });
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    if (step.kind !== "deviceHome") return;
    let live = true;
    setShown({ kind: "waiting" });
    void shelves.ops.findDeviceHome().then((answer) => {
      if (!live) return;
      if (answer.status === "shelf") navigate(shelfHomePath(answer.shelfId) + search, { replace: true });
      else setShown({ kind: "failed" });
    });
    return () => {
      live = false;
    };
  }, [step.kind, attempt, navigate, search, shelves]);

  if (step.kind !== "deviceHome") return <Navigate to="/login" replace />;
  return (
    <div className="home-screen">
      {shown.kind === "waiting" ? (
        <p className="home-words" role="status">
          {WORDS.openingDevice}
        </p>
      ) : (
        <>
          <p className="home-words" role="alert">
            {WORDS.deviceListFailed}
          </p>
          <button type="button" className="button" onClick={() => setAttempt((n) => n + 1)}>
            {WORDS.tryAgain}
          </button>
        </>
      )}
      <RescuedHomeLine className="home-words" />
    </div>
  );
}

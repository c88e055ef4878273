// The root's side of the session: a refusal of the session by the service ends it on this
// device, and a person whose session ended is told so once, over whatever page is shown.

import { useEffect, useRef, useState } from "react";
import { useLocation, useNavigate } from "react-router-dom";

import { followSessionRefusals } from "../../app/account";
import { SIGNED_OUT_DIALOG } from "../../lib/account/messages";
import { useAccount, useObserved } from "./useAccount";

export function SessionEndedDialog() {
  const app = useAccount();
  const listing = useObserved(app.observeShelfListing());
  const navigate = useNavigate();
  const location = useLocation();
  const [dismissed, setDismissed] = useState(false);
  const first = useRef<HTMLButtonElement>(null);

  useEffect(() => followSessionRefusals(app), [app]);

  // The account's list is read again when the page starts, so names and shelves made on other
  // devices show, and a session the service no longer takes is found at once.
  useEffect(() => {
    const start = app.observeShelfListing().getSnapshot();
    if (start.status === "listed" && !start.sessionEnded) void app.findHomeShelf();
  }, [app]);

  const ended = listing.status === "listed" && listing.sessionEnded;
  const onAccessPage = ["/login", "/signup", "/forgot-password", "/logout", "/welcome"].includes(location.pathname);
  const shown = ended && !dismissed && !onAccessPage;

  useEffect(() => {
    if (!ended) setDismissed(false);
  }, [ended]);

  useEffect(() => {
    if (!shown) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    first.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") setDismissed(true);
      // Tab stays inside the dialog while it is open.
      if (event.key === "Tab") {
        const buttons = [...document.querySelectorAll<HTMLButtonElement>(".dialog button")];
        const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
        const next = at < 0 ? 0 : (at + (event.shiftKey ? buttons.length - 1 : 1)) % buttons.length;
        buttons[next]?.focus();
        event.preventDefault();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      before?.focus();
    };
  }, [shown]);

  if (!shown) return null;
  return (
    <div className="dialog-backdrop">
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="session-ended-title">
        <h2 id="session-ended-title" className="dialog-title">
          Signed out
        </h2>
        <p>{SIGNED_OUT_DIALOG}</p>
        <div className="access-actions">
          <button
            ref={first}
            type="button"
            className="access-primary"
            onClick={() => {
              app.rememberReturnPath({ path: location.pathname + location.search });
              setDismissed(true);
              navigate("/login");
            }}
          >
            Sign in
          </button>
          <button type="button" className="access-secondary" onClick={() => setDismissed(true)}>
            Work offline
          </button>
        </div>
      </div>
    </div>
  );
}

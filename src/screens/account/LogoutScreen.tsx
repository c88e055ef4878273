// "/logout": signing out, asking first when something has not reached the service.

import { useEffect, useId, useMemo, useState } from "react";
import { useLocation, useNavigate } from "react-router-dom";
import { signOutRescuedLine } from "../rescued/words";

import type { UnsentHere } from "../../app/account";
import { CONFIRM_AGAIN, keptAfterLogout, logoutConsequence, unsentLine } from "../../lib/account/messages";
import { AccessPage } from "./AccessPage";
import { guardOnce, useAccount } from "./useAccount";

type View = { kind: "asking" } | { kind: "confirm"; unsent: UnsentHere; again: boolean } | { kind: "kept"; names: readonly string[] };

function keptOf(state: unknown): readonly string[] | undefined {
  const kept = (state as { keptShelves?: unknown } | null)?.keptShelves;
  return Array.isArray(kept) && kept.every((n) => typeof n === "string") && kept.length > 0 ? (kept as string[]) : undefined;
}

/// After signing out the page starts again, so nothing of the account stays in memory.
function leave(): void {
  window.location.replace("/login");
}

export function LogoutScreen() {
  const app = useAccount();
  const navigate = useNavigate();
  const location = useLocation();
  const kept = keptOf(location.state);
  const [view, setView] = useState<View>(kept ? { kind: "kept", names: kept } : { kind: "asking" });
  const [remove, setRemove] = useState(false);
  const once = useMemo(() => guardOnce(), []);
  const removeId = useId();

  useEffect(() => {
    if (view.kind !== "asking") return;
    void once(async () => {
      const answer = await app.logout({ confirmed: false });
      if (answer.status === "confirm") setView({ kind: "confirm", unsent: answer, again: false });
      else if (answer.keptShelves.length > 0) setView({ kind: "kept", names: answer.keptShelves });
      else leave();
    });
  }, [app, once, view.kind]);

  if (view.kind === "asking") {
    return (
      <AccessPage title="Log out">
        <p className="access-note" role="status">
          Logging out…
        </p>
      </AccessPage>
    );
  }

  if (view.kind === "kept") {
    return (
      <AccessPage title="Logged out">
        <p className="access-note">{keptAfterLogout(view.names)}</p>
        <div className="access-actions">
          <button type="button" className="access-primary" onClick={leave}>
            Continue
          </button>
        </div>
      </AccessPage>
    );
  }

  const { unsent, again } = view;
  const somethingUnsent = unsent.unsent || unsent.keptOnlyHere.length > 0;
  const confirm = () =>
    void once(async () => {
      const answer = await app.logout({ confirmed: true, removeFromDevice: remove, shown: unsent.shown });
      if (answer.status === "confirm") setView({ kind: "confirm", unsent: answer, again: true });
      else if (answer.keptShelves.length > 0) setView({ kind: "kept", names: answer.keptShelves });
      else leave();
    });

  return (
    <AccessPage title="Log out?">
      {again ? (
        <p className="access-message access-problem" role="alert">
          {CONFIRM_AGAIN}
        </p>
      ) : null}
      {somethingUnsent ? <p className="access-note">{unsentLine(unsent.keptOnlyHere)}</p> : null}
      {unsent.rescued > 0 ? <p className="access-note">{unsent.rescuedTitles === undefined ? "Rescued holds words kept on this device." : signOutRescuedLine(unsent.rescuedTitles)}</p> : null}
      <label className="access-check" htmlFor={removeId}>
        <input id={removeId} type="checkbox" checked={remove} onChange={(e) => setRemove(e.target.checked)} />
        <span>Also remove this account&rsquo;s shelves from this device</span>
      </label>
      <p className="access-note">{logoutConsequence(remove, somethingUnsent, unsent.rescued > 0)}</p>
      <div className="access-actions">
        <button type="button" className="access-primary" onClick={confirm}>
          Log out
        </button>
        <button type="button" className="access-secondary" onClick={() => navigate("/")}>
          Stay signed in
        </button>
      </div>
    </AccessPage>
  );
}

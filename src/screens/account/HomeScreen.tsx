// "/": which shelf to show. A signed-in person goes to the home shelf (keeping the query);
// without one the list is read again; an account with no shelf gets its first one. Signed out,
// the window goes to the device's own shelves (or to sign in where it cannot keep any).

import { useCallback, useEffect, useState } from "react";
import { Navigate, useLocation, useNavigate } from "react-router-dom";

import { unopenableShelves } from "../../app/shelves/words";
import { shelfHomePath } from "../../lib/nav/paths";
import { DeviceHome } from "../home/DeviceHome";
import { AccessPage } from "./AccessPage";
import { FirstShelf } from "./FirstShelf";
import { useAccount, useObserved } from "./useAccount";
import { RescuedHomeLine } from "../rescued/RescuedHomeLine";

type Finding = { status: "looking" } | { status: "none" } | { status: "failed" };

export function HomeScreen() {
  const app = useAccount();
  const listing = useObserved(app.observeShelfListing());
  const location = useLocation();
  const navigate = useNavigate();
  const [finding, setFinding] = useState<Finding>({ status: "looking" });
  const home = listing.status === "listed" ? app.readHomeShelf() : null;

  const find = useCallback(async () => {
    setFinding({ status: "looking" });
    const found = await app.findHomeShelf();
    if (found.status === "shelf") {
      app.chooseShelf({ shelfId: found.shelfId });
      navigate(shelfHomePath(found.shelfId) + location.search, { replace: true });
    } else setFinding({ status: found.status === "none" ? "none" : "failed" });
  }, [app, location.search, navigate]);

  const signedIn = listing.status === "listed";
  useEffect(() => {
    if (signedIn && home === null) void find();
  }, [signedIn, home, find]);

  if (listing.status === "signed-out") return <DeviceHome />;
  if (home !== null) return <Navigate to={shelfHomePath(home) + location.search} replace />;
  if (finding.status === "none") return <FirstShelf next="/" />;
  if (finding.status === "failed") {
    const ended = listing.sessionEnded;
    // The list came, but with no shelf this page can open: saying the server failed would be untrue.
    const unopenable = !ended && listing.shelves.length === 0 && listing.unopenable > 0;
    return (
      <AccessPage title="Your shelves">
        <p className="access-message access-problem" role="alert">
          {ended
            ? "You're signed out. Sign in again to open your shelves."
            : unopenable
              ? unopenableShelves(listing.unopenable)
              : "Your list of shelves did not load. The server or the connection failed."}
        </p>
        <div className="access-actions">
          {ended ? (
            <button type="button" className="access-primary" onClick={() => navigate("/login")}>
              Sign in
            </button>
          ) : (
            <button type="button" className="access-primary" onClick={() => void find()}>
              Try again
            </button>
          )}
        </div>
        <RescuedHomeLine className="access-note" />
      </AccessPage>
    );
  }
  return (
    <AccessPage title="Your shelves">
      <p className="access-note" role="status">
        Opening your shelves…
      </p>
      <RescuedHomeLine className="access-note" />
    </AccessPage>
  );
}

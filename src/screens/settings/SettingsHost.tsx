// Where the settings panel lives in the page: over every route, opened by the account menu or by
// the location's "?open=" query (which is then taken out of the location), and the two routes
// that open it on a section.

import { useEffect, useSyncExternalStore } from "react";
import { Navigate, useLocation, useNavigate } from "react-router-dom";

import { panelStateFromQuery } from "../../app/settings/panel";
import { settingsPanel } from "../../app/settings/panelState";
import { useAccount, useObserved } from "../account/useAccount";
import { SettingsPanel } from "./SettingsPanel";

export function SettingsHost() {
  const view = useSyncExternalStore(settingsPanel.subscribe, settingsPanel.getSnapshot);
  const location = useLocation();
  const navigate = useNavigate();
  useEffect(() => {
    const asked = panelStateFromQuery(location.search);
    if (asked === null) return;
    navigate({ pathname: location.pathname, search: asked.rest, hash: location.hash }, { replace: true, state: location.state });
    settingsPanel.open(asked.state);
  }, [location, navigate]);
  if (view.state === "closed") return null;
  return <SettingsPanel state={view.state} asked={view.section} />;
}

/// "/delete-account": signed in, the panel opens on the account section with the close-account
/// dialog over the home shelf; signed out, sign in first and come back here.
export function DeleteAccountRoute() {
  const app = useAccount();
  const listing = useObserved(app.observeShelfListing());
  if (listing.status !== "listed") {
    app.rememberReturnPath({ path: "/delete-account" });
    return <Navigate to="/login" replace />;
  }
  return <Navigate to="/?open=delete-account" replace />;
}

/// "/markdown-mirror": the panel on the Markdown Mirror section over the home shelf.
export function MarkdownMirrorRoute() {
  return <Navigate to="/?open=markdown-mirror" replace />;
}

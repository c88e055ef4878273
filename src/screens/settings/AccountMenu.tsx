// The account's part of the shelf menu: who is signed in, "Sign in again" when the session
// ended, "Settings", "Log out", help and the version. Each item closes the menu first.

import { useNavigate } from "react-router-dom";

import type { AccountProfile } from "../../app/account";
import { settingsPanel } from "../../app/settings/panelState";
import { LIVE_APP_ORIGIN } from "../../lib/apiHost";
import { openExternal } from "../../lib/boot/externalLinks";
import { versionText } from "../../lib/version";
import { useAccount, useObserved } from "../account/useAccount";

import "./settings.css";

export function AccountMenuItems({ onChosen }: { onChosen: () => void }) {
  const app = useAccount();
  const navigate = useNavigate();
  const listing = useObserved(app.observeShelfListing());
  const profile: AccountProfile | null = useObserved(app.observeAccountProfile());
  const signedIn = listing.status === "listed";
  const choose = (run: () => void) => () => {
    onChosen();
    run();
  };
  return (
    <div className="account-menu">
      {signedIn ? (
        <p className="account-menu-person">
          <span className="account-menu-caption">Signed in as</span>
          <span>{profile?.displayName || "—"}</span>
          <span className="account-menu-address">{profile?.email ?? ""}</span>
        </p>
      ) : null}
      {signedIn && listing.sessionEnded ? (
        <button type="button" className="shelf-menu-item" onClick={choose(() => navigate("/login"))}>
          Sign in again
        </button>
      ) : null}
      <button type="button" className="shelf-menu-item" data-menu-item="settings" onClick={choose(() => settingsPanel.open())}>
        Settings
      </button>
      {signedIn ? (
        <button type="button" className="shelf-menu-item" onClick={choose(() => navigate("/logout"))}>
          Log out
        </button>
      ) : null}
      <a
        className="shelf-menu-item"
        href={`${LIVE_APP_ORIGIN}/help`}
        onClick={(event) => {
          event.preventDefault();
          onChosen();
          openExternal(`${LIVE_APP_ORIGIN}/help`);
        }}
      >
        Help
      </a>
      <p className="account-menu-version">
        <span className="account-menu-caption">App version</span> <span>{versionText()}</span>
      </p>
    </div>
  );
}

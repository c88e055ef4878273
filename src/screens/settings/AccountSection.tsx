// The "Account" section: the display name, the address, changing the password, two-factor
// authentication and closing the account; signed out, the way to sign in.

import { useEffect, useState, type FormEvent } from "react";
import { useNavigate } from "react-router-dom";

import type { AccountProfile } from "../../app/account";
import { closeAccountReady, displayNameSavable, refusalWords } from "../../app/settings/panel";
import { settingsPanel } from "../../app/settings/panelState";
import { accountMessage, FIELD_LIMITS } from "../../lib/account/messages";
import { Dialog } from "../../components/Dialog";
import { useAccount, useObserved } from "../account/useAccount";
import { CodeInput, PasswordInput, SettingsField } from "./fields";
import { TwoFactorBlock } from "./TwoFactor";

const PASSWORD_RULE = "Use at least 8 characters, and under 15 a letter and a number. A few unrelated words work well.";

/// Tells `on` true once the account's two-factor state reads as on.
function useTwoFactorOn(on: (value: true) => void): void {
  const app = useAccount();
  useEffect(() => {
    let live = true;
    void (app.readTwoFactor() as Promise<Record<string, unknown>>).then((answer) => {
      const security = answer.security as { twoFactor?: unknown } | undefined;
      if (live && answer.status === "done" && security?.twoFactor === true) on(true);
    });
    return () => {
      live = false;
    };
  }, [app, on]);
}

function words(answer: unknown): string {
  return refusalWords(answer as { code?: string; httpStatus?: number }, accountMessage);
}

export function AccountSection({ closeDialogAsked }: { closeDialogAsked: boolean }) {
  const app = useAccount();
  const navigate = useNavigate();
  const profile: AccountProfile | null = useObserved(app.observeAccountProfile());
  const listing = useObserved(app.observeShelfListing());
  if (listing.status !== "listed") {
    return (
      <div className="settings-section-body">
        <p>Sign in to keep your shelves on every device you use.</p>
        <button
          type="button"
          className="button button-primary"
          onClick={() => {
            settingsPanel.close();
            navigate("/login");
          }}
        >
          Sign in
        </button>
      </div>
    );
  }
  return (
    <div className="settings-section-body">
      <DisplayNameForm stored={profile?.displayName ?? ""} />
      <section className="settings-group" aria-labelledby="settings-email">
        <h3 id="settings-email">Email</h3>
        <p data-account-email="">{profile?.email || "—"}</p>
        <p className="settings-help">You sign in with this address, and a shelf is shared with you by it.</p>
      </section>
      <PasswordBlock />
      <TwoFactorBlock />
      <CloseAccountBlock email={profile?.email ?? ""} asked={closeDialogAsked} />
    </div>
  );
}

function DisplayNameForm({ stored }: { stored: string }) {
  const app = useAccount();
  const [typed, setTyped] = useState(stored);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<{ ok: boolean; text: string } | null>(null);
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (busy || !displayNameSavable(typed, stored)) return;
    setBusy(true);
    void app.setDisplayName({ displayName: typed }).then((answer) => {
      setBusy(false);
      setNote(answer.status === "done" ? { ok: true, text: "Saved." } : { ok: false, text: words(answer) });
    });
  };
  return (
    <form className="settings-group settings-inline-form" onSubmit={submit} noValidate>
      <SettingsField label="Display name">
        {(id) => <input id={id} name="display-name" type="text" maxLength={FIELD_LIMITS.displayName} value={typed} onChange={(e) => setTyped(e.target.value)} />}
      </SettingsField>
      <button type="submit" className="button" disabled={busy || !displayNameSavable(typed, stored)}>
        {busy ? "Saving…" : "Save"}
      </button>
      {note ? (
        <p className={note.ok ? "settings-done" : "settings-error"} role={note.ok ? "status" : "alert"}>
          {note.text}
        </p>
      ) : null}
    </form>
  );
}

function PasswordBlock() {
  const [open, setOpen] = useState(false);
  const [done, setDone] = useState(false);
  return (
    <section className="settings-group" aria-labelledby="settings-password">
      <h3 id="settings-password">Password</h3>
      <p className="settings-help">Changing it signs out your other devices.</p>
      <button type="button" className="button" onClick={() => setOpen(true)}>
        Change password
      </button>
      {done ? (
        <p className="settings-done" role="status">
          Password changed. Your other devices are signed out.
        </p>
      ) : null}
      {open ? (
        <ChangePasswordDialog
          onClose={(changed) => {
            setOpen(false);
            if (changed) setDone(true);
          }}
        />
      ) : null}
    </section>
  );
}

function ChangePasswordDialog({ onClose }: { onClose: (changed: boolean) => void }) {
  const app = useAccount();
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [repeat, setRepeat] = useState("");
  const [code, setCode] = useState("");
  const [twoFactor, setTwoFactor] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useTwoFactorOn(setTwoFactor);
  const ready = current !== "" && next !== "" && repeat !== "" && (!twoFactor || code.trim() !== "");
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (busy || !ready) return;
    setBusy(true);
    setError(null);
    void app.changePassword({ currentPassword: current, newPassword: next, repeat, secondFactorCode: code }).then((answer) => {
      setBusy(false);
      if (answer.status === "done") onClose(true);
      else setError(words(answer));
    });
  };
  return (
    <Dialog title="Change password" onClose={() => onClose(false)}>
      <form onSubmit={submit} noValidate>
        <PasswordInput label="Current password" value={current} onChange={setCurrent} />
        <PasswordInput label="New password" name="new-password" value={next} onChange={setNext} note={PASSWORD_RULE} />
        <PasswordInput label="Repeat new password" name="new-password" value={repeat} onChange={setRepeat} />
        {twoFactor ? <CodeInput value={code} onChange={setCode} /> : null}
        {error ? (
          <p className="dialog-error" role="alert">
            {error}
          </p>
        ) : null}
        <div className="dialog-buttons">
          <button type="button" className="button" onClick={() => onClose(false)}>
            Cancel
          </button>
          <button type="submit" className="button button-primary" disabled={busy || !ready}>
            {busy ? "Changing…" : "Change password"}
          </button>
        </div>
      </form>
    </Dialog>
  );
}

interface CloseAsk {
  ownedShelves: readonly { shelfId: string; name: string }[];
  keptOnlyHere: readonly string[];
  unsent: boolean;
  rescued: number;
  shown: unknown;
}

function CloseAccountBlock({ email, asked }: { email: string; asked: boolean }) {
  const app = useAccount();
  const [ask, setAsk] = useState<CloseAsk | null>(null);
  const [error, setError] = useState<string | null>(null);
  const open = () => {
    setError(null);
    void (app.closeAccount({ confirmed: false }) as Promise<Record<string, unknown>>).then((answer) => {
      if (answer.status === "confirm") setAsk(answer as unknown as CloseAsk);
      else setError(words(answer));
    });
  };
  // Opened on closing the account: the dialog is asked for once, as if the button was pressed.
  useEffect(() => {
    if (asked) open();
    // Asked once per opening of the panel, not again when `open` is made anew.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [asked]);
  return (
    <section className="settings-group" aria-labelledby="settings-delete">
      <h3 id="settings-delete">Delete account</h3>
      <p className="settings-help">Closes your account and permanently deletes the data we hold. If you have a subscription, cancel it first.</p>
      <button type="button" className="button button-danger-outline" onClick={open}>
        Delete account
      </button>
      {error ? (
        <p className="settings-error" role="alert">
          {error}
        </p>
      ) : null}
      {ask ? <CloseAccountDialog email={email} ask={ask} onAsk={setAsk} onClose={() => setAsk(null)} /> : null}
    </section>
  );
}

function CloseAccountDialog({ email, ask, onAsk, onClose }: { email: string; ask: CloseAsk; onAsk: (ask: CloseAsk) => void; onClose: () => void }) {
  const app = useAccount();
  const navigate = useNavigate();
  const [typed, setTyped] = useState("");
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [codeAsked, setCodeAsked] = useState(false);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  useTwoFactorOn(setCodeAsked);
  const ready = closeAccountReady({ typed, password, code, codeAsked }, email);
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (busy || !ready) return;
    setBusy(true);
    setNote(null);
    void (app.closeAccount({ confirmed: true, email: typed, password, code, shown: ask.shown }) as Promise<Record<string, unknown>>).then((answer) => {
      setBusy(false);
      if (answer.status === "confirm") {
        onAsk(answer as unknown as CloseAsk);
        setNote("More changes were made on this device after you were asked. Nothing was removed. Your account was not deleted.");
      } else if (answer.status === "closed") {
        settingsPanel.close();
        const kept = Array.isArray(answer.keptShelves) ? answer.keptShelves : [];
        if (kept.length > 0) navigate("/logout", { state: { keptShelves: kept } });
        else window.location.replace("/login");
      } else {
        if (answer.code === "invalid_two_factor_code") setCodeAsked(true);
        setNote(words(answer));
      }
    });
  };
  const unsentLines: string[] = [];
  if (ask.keptOnlyHere.length > 0 || ask.unsent) {
    const what = ask.keptOnlyHere.length > 0 ? `These have not synced yet: ${ask.keptOnlyHere.join(", ")}.` : "Some changes have not synced yet.";
    unsentLines.push(`${what} Deleting now loses them.`);
  }
  if (ask.rescued > 0) unsentLines.push(`${ask.rescued === 1 ? "One entry is" : `${ask.rescued} entries are`} in Rescued. Deleting your account removes them.`);
  return (
    <Dialog title="Delete account" onClose={onClose}>
      <form onSubmit={submit} noValidate>
        <p>This closes your account and permanently deletes the data we hold for it, including every shelf you own.</p>
        <p>
          People you shared those shelves with lose access to them. Download anything you want to keep first. If you have a subscription, cancel it first: deleting
          your account may not automatically stop billing.
        </p>
        {ask.ownedShelves.length > 0 ? (
          <ul className="settings-owned" aria-label="Shelves you own">
            {ask.ownedShelves.map((s) => (
              <li key={s.shelfId}>{s.name}</li>
            ))}
          </ul>
        ) : null}
        {unsentLines.map((line) => (
          <p key={line}>{line}</p>
        ))}
        <SettingsField label="Type your email address to confirm">
          {(id) => <input id={id} name="confirm-email" type="text" autoComplete="off" spellCheck={false} value={typed} onChange={(e) => setTyped(e.target.value)} />}
        </SettingsField>
        <PasswordInput label="Password" value={password} onChange={setPassword} />
        {codeAsked ? <CodeInput value={code} onChange={setCode} /> : null}
        {note ? (
          <p className="dialog-error" role="alert">
            {note}
          </p>
        ) : null}
        <div className="dialog-buttons">
          <button type="button" className="button" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="button button-danger" disabled={busy || !ready}>
            {busy ? "Deleting…" : "Delete account"}
          </button>
        </div>
      </form>
    </Dialog>
  );
}

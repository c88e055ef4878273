// Two-factor authentication in the account section: its state read at open, turning it on (the
// password, the setup drawn as a QR code or shown as a key, a code from the app, then the
// recovery codes), turning it off, and new recovery codes.

import { useEffect, useState, type FormEvent } from "react";

import { accountMessage } from "../../lib/account/messages";
import { refusalWords } from "../../app/settings/panel";
import { useAccount } from "../account/useAccount";
import { CodeInput, PasswordInput, SettingsField } from "./fields";
import { useRead } from "./hooks";

interface Security {
  twoFactor: boolean;
  recoveryCodesLeft: number;
}

interface Setup {
  setupId: string;
  secret: string;
  uri: string;
}

type Step =
  | { kind: "idle" }
  | { kind: "begin" }
  | { kind: "setup"; setup: Setup; keyShown: boolean }
  | { kind: "codes"; codes: readonly string[] }
  | { kind: "manage"; operation: "disable" | "regenerate" };

function refusal(answer: Record<string, unknown>): string {
  return refusalWords(answer as { code?: string; httpStatus?: number }, accountMessage);
}

function QrCode({ text }: { text: string }) {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    // The QR drawer is fetched only here, so the first screen's script does not carry it.
    import("qrcode")
      .then(({ default: QRCode }) => QRCode.toDataURL(text, { errorCorrectionLevel: "M", margin: 2, width: 176 }))
      .then(
      (url) => live && setSrc(url),
      () => live && setSrc(null),
    );
    return () => {
      live = false;
    };
  }, [text]);
  return src === null ? null : <img className="settings-qr" src={src} width={176} height={176} alt="QR code of the authenticator setup" />;
}

export function TwoFactorBlock() {
  const app = useAccount();
  const [security, retry] = useRead<Security>(async () => {
    const answer = (await app.readTwoFactor()) as Record<string, unknown>;
    if (answer.status !== "done") return undefined;
    const s = (answer.security ?? {}) as Record<string, unknown>;
    return { twoFactor: s.twoFactor === true, recoveryCodesLeft: typeof s.recoveryCodesLeft === "number" ? s.recoveryCodesLeft : 0 };
  });
  const [step, setStep] = useState<Step>({ kind: "idle" });
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);

  const reset = (next: Step) => {
    setStep(next);
    setPassword("");
    setCode("");
    setError(null);
  };

  const run = async (task: () => Promise<void>) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await task();
    } finally {
      setBusy(false);
    }
  };

  const begin = (event: FormEvent) => {
    event.preventDefault();
    void run(async () => {
      const answer = (await app.beginTwoFactor({ currentPassword: password })) as Record<string, unknown>;
      if (answer.status !== "done") return setError(refusal(answer));
      const s = (answer.setup ?? {}) as Record<string, unknown>;
      reset({ kind: "setup", setup: { setupId: String(s.setupId ?? ""), secret: String(s.secret ?? ""), uri: String(s.uri ?? "") }, keyShown: false });
    });
  };

  const confirm = (event: FormEvent, setup: Setup) => {
    event.preventDefault();
    void run(async () => {
      const answer = (await app.confirmTwoFactor({ setupId: setup.setupId, code: code.trim() })) as Record<string, unknown>;
      if (answer.status !== "done") return setError(refusal(answer));
      setDone("Two-factor authentication is on. Your other devices are signed out.");
      reset({ kind: "codes", codes: Array.isArray(answer.recoveryCodes) ? answer.recoveryCodes.map(String) : [] });
    });
  };

  const manage = (event: FormEvent, operation: "disable" | "regenerate") => {
    event.preventDefault();
    void run(async () => {
      const answer = (await app.manageTwoFactor({ operation, currentPassword: password, code: code.trim() })) as Record<string, unknown>;
      if (answer.status !== "done") return setError(refusal(answer));
      if (operation === "disable") {
        setDone("Two-factor authentication is off. Your other devices are signed out.");
        reset({ kind: "idle" });
        retry();
      } else {
        reset({ kind: "codes", codes: Array.isArray(answer.recoveryCodes) ? answer.recoveryCodes.map(String) : [] });
      }
    });
  };

  const errorLine = error === null ? null : (
    <p className="settings-error" role="alert">
      {error}
    </p>
  );

  let body;
  if (security.kind === "loading") body = <p role="status">Loading security settings…</p>;
  else if (security.kind === "failed")
    body = (
      <button type="button" className="button" onClick={retry}>
        Retry security settings
      </button>
    );
  else if (step.kind === "begin")
    body = (
      <form className="settings-form" onSubmit={begin} noValidate>
        <p>Confirm your current password to begin.</p>
        <PasswordInput label="Current password" value={password} onChange={setPassword} />
        {errorLine}
        <div className="settings-buttons">
          <button type="button" className="button" onClick={() => reset({ kind: "idle" })}>
            Cancel
          </button>
          <button type="submit" className="button button-primary" disabled={busy || password === ""}>
            Continue
          </button>
        </div>
      </form>
    );
  else if (step.kind === "setup")
    body = (
      <form className="settings-form" onSubmit={(e) => confirm(e, step.setup)} noValidate>
        <QrCode text={step.setup.uri} />
        <p>In your authenticator app, add an account and scan this QR code. This setup expires after 10 minutes.</p>
        {step.keyShown ? (
          <div className="settings-setup-key">
            <p>
              Setup key: <code data-setup-key="">{step.setup.secret}</code>
            </p>
            <p>Choose time-based codes: six digits, changing every 30 seconds.</p>
          </div>
        ) : (
          <button type="button" className="button settings-link" onClick={() => setStep({ ...step, keyShown: true })}>
            Enter a setup key instead
          </button>
        )}
        <p>Enter a code from the app to finish. Two-factor authentication stays off until this succeeds.</p>
        <SettingsField label="Code from the app">
          {(id) => <input id={id} name="one-time-code" type="text" inputMode="numeric" autoComplete="one-time-code" maxLength={100} value={code} onChange={(e) => setCode(e.target.value)} />}
        </SettingsField>
        {errorLine}
        <div className="settings-buttons">
          <button type="button" className="button" onClick={() => reset({ kind: "idle" })}>
            Cancel
          </button>
          <button type="submit" className="button button-primary" disabled={busy || code.trim() === ""}>
            Turn on
          </button>
        </div>
      </form>
    );
  else if (step.kind === "codes")
    body = (
      <div className="settings-form">
        <h4>Save your recovery codes</h4>
        <p>Select and copy the codes into your password manager, or write them down.</p>
        <ul className="settings-codes" aria-label="Recovery codes">
          {step.codes.map((c) => (
            <li key={c}>
              <code>{c}</code>
            </li>
          ))}
        </ul>
        <button
          type="button"
          className="button button-primary"
          onClick={() => {
            reset({ kind: "idle" });
            retry();
          }}
        >
          I saved my recovery codes
        </button>
      </div>
    );
  else if (step.kind === "manage")
    body = (
      <form className="settings-form" onSubmit={(e) => manage(e, step.operation)} noValidate>
        <p>
          {step.operation === "disable"
            ? "Confirm your password and a second factor to turn this off. Future logins will only need your password."
            : "Confirm your password and a second factor to replace all existing recovery codes."}
        </p>
        <PasswordInput label="Current password" value={password} onChange={setPassword} />
        <CodeInput value={code} onChange={setCode} />
        {errorLine}
        <div className="settings-buttons">
          <button type="button" className="button" onClick={() => reset({ kind: "idle" })}>
            Cancel
          </button>
          <button type="submit" className="button button-primary" disabled={busy || password === "" || code.trim() === ""}>
            {step.operation === "disable" ? "Turn off" : "Make new codes"}
          </button>
        </div>
      </form>
    );
  else
    body = security.value.twoFactor ? (
      <>
        <p data-two-factor="on">{`On · ${security.value.recoveryCodesLeft} recovery codes left`}</p>
        <div className="settings-buttons settings-buttons-start">
          <button type="button" className="button" onClick={() => reset({ kind: "manage", operation: "regenerate" })}>
            New recovery codes
          </button>
          <button type="button" className="button" onClick={() => reset({ kind: "manage", operation: "disable" })}>
            Turn off
          </button>
        </div>
      </>
    ) : (
      <>
        <p data-two-factor="off">Off</p>
        <div className="settings-buttons settings-buttons-start">
          <button
            type="button"
            className="button"
            onClick={() => {
              setDone(null);
              reset({ kind: "begin" });
            }}
          >
            Turn on two-factor authentication
          </button>
        </div>
      </>
    );

  return (
    <section className="settings-group" aria-labelledby="settings-two-factor">
      <h3 id="settings-two-factor">Two-factor authentication</h3>
      <p className="settings-help">Use an authenticator app to add a second step after your password when signing in.</p>
      {done !== null && step.kind !== "setup" ? (
        <p className="settings-done" role="status">
          {done}
        </p>
      ) : null}
      {body}
    </section>
  );
}

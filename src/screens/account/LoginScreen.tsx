// "/login": e-mail and password, the second factor, and Google or Apple in the system browser.

import { useEffect, useMemo, useRef, useState, type FormEvent } from "react";
import { Link, useLocation, useNavigate } from "react-router-dom";

import { FIELD_LIMITS, linkedProviderNotice, providerMessage, providerWaitingText, signInMessage, accountMessage } from "../../lib/account/messages";
import { Field } from "./Field";
import { challengeToSend, CHECK_START, checkShown, PERSON_CHECK_SITE_KEY } from "../../lib/account/personCheck";
import { AccessPage, FormMessage } from "./AccessPage";
import { openAfterSignIn } from "./signedIn";
import { guardOnce, useAccount, useObserved } from "./useAccount";

type Step = { kind: "email" } | { kind: "code"; challenge: string; recovery: boolean } | { kind: "provider"; provider: "google" | "apple" } | { kind: "opening" };

export function LoginScreen() {
  const app = useAccount();
  const listing = useObserved(app.observeShelfListing());
  const navigate = useNavigate();
  const location = useLocation();
  const [step, setStep] = useState<Step>({ kind: "email" });
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [message, setMessage] = useState<string | undefined>();
  const [notice, setNotice] = useState<string | undefined>();
  const [busy, setBusy] = useState(false);
  // Asked for once the service wants the person check; shown only in a build with a site key.
  const [checkAsked, setCheckAsked] = useState(false);
  const once = useMemo(() => guardOnce(), []);
  // While this screen signs someone in, the listing's change is its own doing, not a reason to leave.
  const acting = useRef(false);
  const emailField = useRef<HTMLInputElement>(null);
  const passwordField = useRef<HTMLInputElement>(null);
  const codeField = useRef<HTMLInputElement>(null);

  // Someone signed in whose session still stands goes on at once.
  useEffect(() => {
    if (listing.status === "listed" && !listing.sessionEnded && !acting.current) {
      navigate(app.takeReturnPath() ?? "/", { replace: true });
    }
  }, [app, listing, navigate]);

  // The query's words are read once and then removed from the location.
  useEffect(() => {
    const query = new URLSearchParams(location.search);
    if (!query.has("signin") && !query.has("link") && !query.has("step")) return;
    const word = query.get("signin");
    if (word !== null) setMessage(providerMessage(word));
    setNotice(linkedProviderNotice(query.get("link")));
    query.delete("signin");
    query.delete("link");
    query.delete("step");
    const rest = query.toString();
    navigate({ pathname: location.pathname, search: rest === "" ? "" : `?${rest}` }, { replace: true });
  }, [location.pathname, location.search, navigate]);

  // Leaving the screen cancels a waiting provider flow.
  useEffect(() => () => void app.cancelProviderSignInInApp(), [app]);

  useEffect(() => {
    if (step.kind === "code") codeField.current?.focus();
  }, [step.kind]);

  const signedIn = (shelfId: string | null) => {
    setStep({ kind: "opening" });
    openAfterSignIn(app, shelfId);
  };

  const refused = (reason: string) => {
    acting.current = false;
    if (reason === "challenge") setCheckAsked(true);
    setMessage(signInMessage(reason));
    if (reason === "credentials" || reason === "session" || reason === "expired") {
      setPassword("");
      window.setTimeout(() => passwordField.current?.focus(), 0);
    } else window.setTimeout(() => emailField.current?.focus(), 0);
  };

  const submitEmail = (event: FormEvent) => {
    event.preventDefault();
    if (email.trim() === "" || password === "") return;
    void once(async () => {
      acting.current = true;
      setBusy(true);
      setMessage(undefined);
      const answer = await app.signIn({ email, password, challenge: challengeToSend(CHECK_START, checkShown(PERSON_CHECK_SITE_KEY, checkAsked)) });
      setBusy(false);
      if (answer.status === "signed-in") signedIn(answer.shelfId);
      else if (answer.status === "second-factor") {
        setCode("");
        setStep({ kind: "code", challenge: answer.challenge, recovery: false });
      } else refused(answer.reason);
    });
  };

  const submitCode = (event: FormEvent) => {
    event.preventDefault();
    if (step.kind !== "code" || code.trim() === "") return;
    void once(async () => {
      acting.current = true;
      setBusy(true);
      setMessage(undefined);
      const answer = await app.verifySecondFactor({ challenge: step.challenge, code });
      setBusy(false);
      if (answer.status === "signed-in") signedIn(answer.shelfId);
      else if (answer.status === "refused" && "code" in answer && answer.code === "two_factor_expired") {
        setStep({ kind: "email" });
        refused("expired");
      } else if (answer.status === "refused") setMessage(accountMessage("code" in answer ? answer.code : undefined));
    });
  };

  const withProvider = (provider: "google" | "apple") => {
    void once(async () => {
      acting.current = true;
      setMessage(undefined);
      setStep({ kind: "provider", provider });
      const answer = await app.signInWithProviderInApp({ provider });
      if (answer.status === "signed-in") return signedIn(answer.shelfId);
      if (answer.status === "second-factor") {
        setCode("");
        return setStep({ kind: "code", challenge: answer.challenge, recovery: false });
      }
      acting.current = false;
      setStep({ kind: "email" });
      if (answer.status === "refused") setMessage(providerMessage(answer.reason));
    });
  };

  if (step.kind === "opening") {
    return (
      <AccessPage title="Opening">
        <p className="access-note" role="status">
          Opening your shelves…
        </p>
      </AccessPage>
    );
  }

  if (step.kind === "provider") {
    return (
      <AccessPage title="Sign in">
        <p className="access-note" role="status">
          {providerWaitingText(step.provider)}
        </p>
        <div className="access-actions">
          <button type="button" className="access-secondary" onClick={() => app.cancelProviderSignInInApp()}>
            Cancel
          </button>
        </div>
      </AccessPage>
    );
  }

  if (step.kind === "code") {
    return (
      <AccessPage title="Two-factor authentication">
        <form className="access-form" onSubmit={submitCode} noValidate>
          <p className="access-note">
            {step.recovery ? "Enter one of your saved recovery codes. Each code can be used once." : "Enter the six-digit code from your authenticator app."}
          </p>
          <Field label={step.recovery ? "Recovery code" : "Code"}>
            {(id) => (
              <input
                id={id}
                ref={codeField}
                name="code"
                value={code}
                onChange={(e) => setCode(e.target.value)}
                inputMode={step.recovery ? "text" : "numeric"}
                autoComplete="one-time-code"
                maxLength={FIELD_LIMITS.secondFactor}
                aria-invalid={message !== undefined}
                aria-describedby={message ? "signin-message" : undefined}
              />
            )}
          </Field>
          <FormMessage id="signin-message" text={message} />
          <button type="submit" className="access-primary" disabled={busy || code.trim() === ""}>
            Verify and sign in
          </button>
          {step.recovery ? null : (
            <button type="button" className="access-link" onClick={() => setStep({ ...step, recovery: true })}>
              Use a recovery code
            </button>
          )}
          <button
            type="button"
            className="access-link"
            onClick={() => {
              setMessage(undefined);
              setStep({ kind: "email" });
            }}
          >
            Back to sign-in
          </button>
        </form>
      </AccessPage>
    );
  }

  return (
    <AccessPage title="Sign in">
      <FormMessage text={notice} tone="note" />
      <form className="access-form" onSubmit={submitEmail} noValidate>
        <Field label="Email">
          {(id) => (
            <input
              id={id}
              ref={emailField}
              name="email"
              type="email"
              autoComplete="username"
              maxLength={FIELD_LIMITS.email}
              value={email}
              onChange={(e) => setEmail(e.target.value)}
              aria-describedby={message ? "signin-message" : undefined}
            />
          )}
        </Field>
        <Field label="Password">
          {(id) => (
            <input
              id={id}
              ref={passwordField}
              name="password"
              type="password"
              autoComplete="current-password"
              maxLength={FIELD_LIMITS.password}
              value={password}
              onChange={(e) => setPassword(e.target.value)}
              aria-describedby={message ? "signin-message" : undefined}
            />
          )}
        </Field>
        <FormMessage id="signin-message" text={message} />
        <button type="submit" className="access-primary" disabled={busy || email.trim() === "" || password === ""}>
          Sign in
        </button>
      </form>
      {app.providerSignInInApp() ? (
        <div className="access-providers" role="group" aria-label="Other ways to sign in">
          <button type="button" className="access-secondary" onClick={() => withProvider("google")}>
            Continue with Google
          </button>
          <button type="button" className="access-secondary" onClick={() => withProvider("apple")}>
            Continue with Apple
          </button>
        </div>
      ) : null}
      <p className="access-links">
        <Link to="/forgot-password">Forgot your password?</Link>
        <Link to="/signup">Create an account</Link>
      </p>
    </AccessPage>
  );
}

// "/signup": e-mail, the 6-digit code from the mail, then name, password and the terms.

import { useMemo, useRef, useState, type FormEvent } from "react";
import { Link } from "react-router-dom";

import { accountMessage, FIELD_LIMITS } from "../../lib/account/messages";
import { Field } from "./Field";
import { challengeToSend, CHECK_START, checkShown, PERSON_CHECK_SITE_KEY } from "../../lib/account/personCheck";
import { AccessPage, FormMessage } from "./AccessPage";
import { MailCodeField } from "./MailCodeField";
import { NewPasswordField } from "./PasswordField";
import { openAfterSignIn } from "./signedIn";
import { guardOnce, useAccount } from "./useAccount";

type Step = { kind: "email" } | { kind: "code" } | { kind: "details"; token: string } | { kind: "opening" };

function attemptId(): string {
  const bytes = globalThis.crypto.getRandomValues(new Uint8Array(12));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

export function SignupScreen() {
  const app = useAccount();
  const [step, setStep] = useState<Step>({ kind: "email" });
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [name, setName] = useState("");
  const [password, setPassword] = useState("");
  const [terms, setTerms] = useState(false);
  const [message, setMessage] = useState<string | undefined>();
  const once = useMemo(() => guardOnce(), []);
  const attempt = useRef(attemptId());

  const run = (event: FormEvent, work: () => Promise<void>) => {
    event.preventDefault();
    void once(async () => {
      setMessage(undefined);
      await work();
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

  if (step.kind === "code") {
    return (
      <AccessPage title="Check your email">
        <form
          className="access-form"
          noValidate
          onSubmit={(e) =>
            run(e, async () => {
              const answer = await app.confirmMailCode({ purpose: "signup", email, code, attemptId: attempt.current });
              if (answer.status === "confirmed") setStep({ kind: "details", token: answer.token });
              else setMessage(accountMessage("code" in answer ? answer.code : undefined));
            })
          }
        >
          <p className="access-note">{`Enter the 6-digit code we emailed to ${email.trim()}. It works for 15 minutes.`}</p>
          <MailCodeField value={code} onChange={setCode} />
          <FormMessage text={message} />
          <button type="submit" className="access-primary" disabled={code.length !== FIELD_LIMITS.mailCode}>
            Continue
          </button>
          <button
            type="button"
            className="access-link"
            onClick={() => {
              setCode("");
              setMessage(undefined);
              setStep({ kind: "email" });
            }}
          >
            Send a new code
          </button>
        </form>
      </AccessPage>
    );
  }

  if (step.kind === "details") {
    return (
      <AccessPage title="Create your account">
        <form
          className="access-form"
          noValidate
          onSubmit={(e) =>
            run(e, async () => {
              const answer = await app.completeSignup({ token: step.token, displayName: name, password, acceptedTerms: terms, attemptId: attempt.current });
              if (answer.status === "signed-in") {
                setStep({ kind: "opening" });
                openAfterSignIn(app, answer.shelfId);
              } else setMessage(accountMessage("code" in answer ? answer.code : undefined));
            })
          }
        >
          <Field label="What should we call you?">
            {(id) => (
              <input
                id={id}
                name="name" autoComplete="name" maxLength={FIELD_LIMITS.displayName} value={name} onChange={(e) => setName(e.target.value)} />
            )}
          </Field>
          <NewPasswordField label="Password" value={password} onChange={setPassword} />
          <label className="access-check">
            <input type="checkbox" checked={terms} onChange={(e) => setTerms(e.target.checked)} />
            <span>I accept the terms of service</span>
          </label>
          <FormMessage text={message} />
          <button type="submit" className="access-primary" disabled={name.trim() === "" || password.length < FIELD_LIMITS.newPasswordMin || !terms}>
            Create account
          </button>
        </form>
      </AccessPage>
    );
  }

  return (
    <AccessPage title="Create an account">
      <form
        className="access-form"
        noValidate
        onSubmit={(e) =>
          run(e, async () => {
            const answer = await app.requestSignup({ email, challenge: challengeToSend(CHECK_START, checkShown(PERSON_CHECK_SITE_KEY, false)) });
            if (answer.status === "sent") {
              setCode("");
              setStep({ kind: "code" });
            } else setMessage(accountMessage("code" in answer ? answer.code : undefined));
          })
        }
      >
        <Field label="Email">
          {(id) => (
            <input
              id={id}
              name="email" type="email" autoComplete="email" maxLength={FIELD_LIMITS.email} value={email} onChange={(e) => setEmail(e.target.value)} />
          )}
        </Field>
        <FormMessage text={message} />
        <button type="submit" className="access-primary" disabled={email.trim() === ""}>
          Continue with email
        </button>
      </form>
      <p className="access-links">
        <Link to="/login">I have an account</Link>
      </p>
    </AccessPage>
  );
}

// "/forgot-password": e-mail, the 6-digit code from the mail, a new password, done.

import { useMemo, useRef, useState, type FormEvent } from "react";

import { accountMessage, FIELD_LIMITS } from "../../lib/account/messages";
import { Field } from "./Field";
import { challengeToSend, CHECK_START, checkShown, PERSON_CHECK_SITE_KEY } from "../../lib/account/personCheck";
import { AccessPage, FormMessage } from "./AccessPage";
import { MailCodeField } from "./MailCodeField";
import { NewPasswordField } from "./PasswordField";
import { guardOnce, useAccount } from "./useAccount";

type Step = { kind: "email" } | { kind: "code" } | { kind: "password"; token: string } | { kind: "done" };

function backToSignIn(): void {
  window.location.assign("/login");
}

export function ForgotPasswordScreen() {
  const app = useAccount();
  const [step, setStep] = useState<Step>({ kind: "email" });
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [password, setPassword] = useState("");
  const [message, setMessage] = useState<string | undefined>();
  const once = useMemo(() => guardOnce(), []);
  const attempt = useRef(Array.from(globalThis.crypto.getRandomValues(new Uint8Array(12)), (b) => b.toString(16).padStart(2, "0")).join(""));

  const run = (event: FormEvent, work: () => Promise<void>) => {
    event.preventDefault();
    void once(async () => {
      setMessage(undefined);
      await work();
    });
  };
  const back = (
    <button type="button" className="access-link" onClick={backToSignIn}>
      Back to sign in
    </button>
  );

  if (step.kind === "done") {
    return (
      <AccessPage title="Password changed">
        <p className="access-note">Sign in with your new password. Your previous sessions have ended.</p>
        <div className="access-actions">
          <button type="button" className="access-primary" onClick={backToSignIn}>
            Back to sign in
          </button>
        </div>
      </AccessPage>
    );
  }

  if (step.kind === "password") {
    return (
      <AccessPage title="Choose a new password">
        <form
          className="access-form"
          noValidate
          onSubmit={(e) =>
            run(e, async () => {
              const answer = await app.resetPassword({ token: step.token, password });
              if (answer.status === "done") setStep({ kind: "done" });
              else setMessage(accountMessage("code" in answer ? answer.code : undefined));
            })
          }
        >
          <NewPasswordField label="New password" value={password} onChange={setPassword} />
          <FormMessage text={message} />
          <button type="submit" className="access-primary" disabled={password.length < FIELD_LIMITS.newPasswordMin}>
            Change password
          </button>
          {back}
        </form>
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
              const answer = await app.confirmMailCode({ purpose: "reset", email, code, attemptId: attempt.current });
              if (answer.status === "confirmed") setStep({ kind: "password", token: answer.token });
              else setMessage(accountMessage("code" in answer ? answer.code : undefined));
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
          <p className="access-note">{`If there is an account for ${email.trim() || "this email"}, we emailed it a 6-digit code. It works for 15 minutes.`}</p>
          <MailCodeField value={code} onChange={setCode} />
          <FormMessage text={message} />
          <button type="submit" className="access-primary" disabled={code.length !== FIELD_LIMITS.mailCode || email.trim() === ""}>
            Continue
          </button>
          {back}
        </form>
      </AccessPage>
    );
  }

  return (
    <AccessPage title="Reset your password">
      <form
        className="access-form"
        noValidate
        onSubmit={(e) =>
          run(e, async () => {
            const answer = await app.requestPasswordReset({ email, challenge: challengeToSend(CHECK_START, checkShown(PERSON_CHECK_SITE_KEY, false)) });
            if (answer.status === "sent") setStep({ kind: "code" });
            else setMessage(accountMessage("code" in answer ? answer.code : undefined));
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
          Send code
        </button>
        <button type="button" className="access-link" onClick={() => setStep({ kind: "code" })}>
          I have a code
        </button>
        {back}
      </form>
    </AccessPage>
  );
}

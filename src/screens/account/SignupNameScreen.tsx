// "/signup/name": the provider did not share a name; the person gives one to finish.

import { useMemo, useState, type FormEvent } from "react";

import { accountMessage, FIELD_LIMITS } from "../../lib/account/messages";
import { Field } from "./Field";
import { AccessPage, FormMessage } from "./AccessPage";
import { openAfterSignIn } from "./signedIn";
import { guardOnce, useAccount } from "./useAccount";

export function SignupNameScreen() {
  const app = useAccount();
  const [name, setName] = useState("");
  const [message, setMessage] = useState<string | undefined>();
  const [expired, setExpired] = useState(false);
  const once = useMemo(() => guardOnce(), []);

  const submit = (event: FormEvent) => {
    event.preventDefault();
    void once(async () => {
      setMessage(undefined);
      const answer = await app.finishProviderSignup({ displayName: name });
      if (answer.status === "signed-in") return openAfterSignIn(app, answer.shelfId);
      const code = "code" in answer ? answer.code : undefined;
      const status = "httpStatus" in answer ? answer.httpStatus : undefined;
      if (code === undefined && (status === 401 || status === 403)) setExpired(true);
      else setMessage(accountMessage(code));
    });
  };

  if (expired) {
    return (
      <AccessPage title="Almost there">
        <p className="access-message access-problem" role="alert">
          This step took too long. Sign in with Apple again to continue.
        </p>
        <div className="access-actions">
          <button type="button" className="access-primary" onClick={() => window.location.assign("/login")}>
            Back to sign-in
          </button>
        </div>
      </AccessPage>
    );
  }

  return (
    <AccessPage title="Almost there">
      <form className="access-form" onSubmit={submit} noValidate>
        <p className="access-note">Apple did not share your name. What should we call you?</p>
        <Field label="Name">
          {(id) => (
            <input
              id={id}
              name="name" autoComplete="name" maxLength={FIELD_LIMITS.displayName} value={name} onChange={(e) => setName(e.target.value)} />
          )}
        </Field>
        <FormMessage text={message} />
        <button type="submit" className="access-primary" disabled={name.trim() === ""}>
          Create account
        </button>
      </form>
    </AccessPage>
  );
}

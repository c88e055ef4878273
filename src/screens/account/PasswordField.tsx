// A new password with its show and hide button and the rule under it.

import { useId, useState } from "react";

import { FIELD_LIMITS, NEW_PASSWORD_RULE } from "../../lib/account/messages";
import { Field } from "./Field";

export function NewPasswordField({ value, onChange, label }: { value: string; onChange: (password: string) => void; label: string }) {
  const [shown, setShown] = useState(false);
  const ruleId = useId();
  return (
    <div className="access-password">
      <Field label={label}>
        {(id) => (
          <input
            id={id}
            name="new-password"
            type={shown ? "text" : "password"}
            autoComplete="new-password"
            maxLength={FIELD_LIMITS.password}
            value={value}
            onChange={(e) => onChange(e.target.value)}
            aria-describedby={ruleId}
          />
        )}
      </Field>
      <button type="button" className="access-link" aria-pressed={shown} onClick={() => setShown((s) => !s)}>
        {shown ? "Hide password" : "Show password"}
      </button>
      <small id={ruleId} className="access-note">
        {NEW_PASSWORD_RULE}
      </small>
    </div>
  );
}

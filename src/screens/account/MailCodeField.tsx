// The six-digit mail code: only digits are kept as they are typed, at most six.

import { mailCodeDigits } from "../../lib/account/messages";
import { Field } from "./Field";

export function MailCodeField({ value, onChange, label = "Code" }: { value: string; onChange: (code: string) => void; label?: string }) {
  return (
    <Field label={label}>
      {(id) => (
        <input
          id={id}
          name="mail-code"
          value={value}
          onChange={(e) => onChange(mailCodeDigits(e.target.value))}
          inputMode="numeric"
          autoComplete="one-time-code"
          maxLength={32}
        />
      )}
    </Field>
  );
}

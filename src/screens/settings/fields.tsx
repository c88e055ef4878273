// Labelled fields of the settings panel: the label names its control through `for`, so the
// control's accessible name is exactly the visible label.

import { useId, type ReactNode } from "react";

export function SettingsField({ label, children, note }: { label: string; note?: ReactNode; children: (id: string, noteId: string | undefined) => ReactNode }) {
  const id = useId();
  const noteId = useId();
  return (
    <div className="settings-field">
      <label htmlFor={id}>{label}</label>
      {children(id, note === undefined ? undefined : noteId)}
      {note === undefined ? null : (
        <small id={noteId} className="settings-help">
          {note}
        </small>
      )}
    </div>
  );
}

export function PasswordInput({ label, value, onChange, name = "current-password", note, maxLength = 256 }: {
  label: string;
  value: string;
  onChange: (value: string) => void;
  name?: string;
  note?: ReactNode;
  maxLength?: number;
}) {
  return (
    <SettingsField label={label} note={note}>
      {(id, noteId) => (
        <input
          id={id}
          name={name}
          type="password"
          autoComplete={name === "new-password" ? "new-password" : "current-password"}
          maxLength={maxLength}
          value={value}
          aria-describedby={noteId}
          onChange={(e) => onChange(e.target.value)}
        />
      )}
    </SettingsField>
  );
}

export function CodeInput({ value, onChange, label = "Authenticator or recovery code" }: { value: string; onChange: (value: string) => void; label?: string }) {
  return (
    <SettingsField label={label}>
      {(id) => <input id={id} name="one-time-code" type="text" autoComplete="one-time-code" maxLength={100} value={value} onChange={(e) => onChange(e.target.value)} />}
    </SettingsField>
  );
}

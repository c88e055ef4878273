// A labelled field of the access pages: the label names the control by `for`, so the control's
// accessible name is exactly its visible label (a wrapping label would add the typed value).

import { useId, type ReactNode } from "react";

export function Field({ label, children }: { label: string; children: (id: string) => ReactNode }) {
  const id = useId();
  return (
    <div className="access-field">
      <label htmlFor={id}>{label}</label>
      {children(id)}
    </div>
  );
}

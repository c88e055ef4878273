// The access pages' layout: a centred column with the product mark, one heading and the form.

import type { ReactNode } from "react";

export function AccessPage({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="access-page">
      <div className="access-column">
        <p className="access-mark" aria-hidden="true">
          <svg viewBox="0 0 24 24" width="28" height="28">
            <path d="M4 20V8l8-4 8 4v12M4 13h16M9 20v-7M15 20v-7" />
          </svg>
          <span>Tessel Grove</span>
        </p>
        <h1 className="access-title">{title}</h1>
        {children}
      </div>
    </div>
  );
}

/// A message under a form: an alert for a problem, a status line otherwise.
export function FormMessage({ text, tone = "problem", id }: { text: string | undefined; tone?: "problem" | "note"; id?: string }) {
  if (!text) return null;
  return (
    <p id={id} className={`access-message access-${tone}`} role={tone === "problem" ? "alert" : "status"}>
      {text}
    </p>
  );
}

// After any sign-in the page starts again at "/welcome", which sends the person on.

import type { AccountApplication } from "../../app/account";
import { readShelfPath, shelfHomePath } from "../../lib/nav/paths";

export const OPENING_MS = 180;

/// Where a signed-in person goes: the kept return path when its shelf is held, else the answered shelf's home.
export function signedInTarget(app: AccountApplication, shelfId: string | null): string {
  const kept = app.takeReturnPath();
  if (kept !== null) {
    const place = readShelfPath(kept.replace(/[?#].*$/s, ""));
    if (place === undefined || app.holdsShelf({ shelfId: place.shelfId })) return kept;
  }
  return shelfHomePath(shelfId);
}

/// Shows "Opening" for a moment, then reloads the page at "/welcome" with the target.
export function openAfterSignIn(app: AccountApplication, shelfId: string | null): void {
  const target = signedInTarget(app, shelfId);
  window.setTimeout(() => window.location.assign(`/welcome?next=${encodeURIComponent(target)}`), OPENING_MS);
}

// The workspace's toasts in words: an ended session, and a change the person's access did not
// allow. Which shows and when is decided here, on the clock given, so it is tested without a page.
//
// Pure; the page's event loop.

export const SIGNED_OUT_WORDS = "You're signed out. Your changes are saved on this device and will sync when you sign in again.";
/// A dismissed signed-out toast comes back after this long while the session is still ended.
export const SIGNED_OUT_AGAIN_MS = 15 * 60_000;

/// The words of an access refusal.
export function accessWords(reason: string): string {
  if (reason === "owner_only") return "Only the shelf's owner can change that.";
  if (reason === "read_only") return "This shelf is shared with you to read.";
  return "You can read this, not change it.";
}

/// Whether the signed-out toast shows: while the session is ended, unless dismissed less than
/// fifteen minutes ago.
export function signedOutShows(ended: boolean, dismissedAt: number | null, now: number): boolean {
  return ended && (dismissedAt === null || now - dismissedAt >= SIGNED_OUT_AGAIN_MS);
}

// The person check: a frame from the service's home origin that answers a token when the person
// passed it. It exists only when the build carries a site key; without one the frame is never
// shown and sign-ins send an empty challenge. The rules for its window messages live here, apart
// from the frame, so they hold the same whichever screen shows it.

export const CHECK_SOURCE = "tessel-grove-challenge";
export const CHECK_TOKEN_MAX = 4096;
export const CHECK_HEIGHT_MAX = 600;

/// The build's site key: none in this build, so the check is never shown.
export const PERSON_CHECK_SITE_KEY: string | undefined = undefined;

export interface CheckState {
  readonly token: string;
  readonly height: number;
}

export const CHECK_START: CheckState = Object.freeze({ token: "", height: 0 });

/// The address of the check's frame: the home origin's "/challenge" with the page's origin as "parent".
export function checkFrameUrl(homeOrigin: string, pageOrigin: string): string {
  return `${homeOrigin}/challenge?parent=${encodeURIComponent(pageOrigin)}`;
}

/// Applies one window message to the state: only messages from the check's own frame and origin
/// count; a token longer than the limit counts as none; a height is rounded and kept in 0..600.
export function hearCheck(state: CheckState, message: { data: unknown; origin: string; fromFrame: boolean }, homeOrigin: string): CheckState {
  if (!message.fromFrame || message.origin !== homeOrigin) return state;
  const data = message.data as { source?: unknown; type?: unknown; token?: unknown; height?: unknown } | null;
  if (typeof data !== "object" || data === null || data.source !== CHECK_SOURCE) return state;
  if (data.type === "token") {
    const token = typeof data.token === "string" && data.token.length <= CHECK_TOKEN_MAX ? data.token : "";
    return { ...state, token };
  }
  if (data.type === "size") {
    const raw = typeof data.height === "number" && Number.isFinite(data.height) ? Math.round(data.height) : 0;
    return { ...state, height: Math.min(CHECK_HEIGHT_MAX, Math.max(0, raw)) };
  }
  return state;
}

/// Asking the frame for a new check clears the kept token; the message goes to the frame.
export function resetCheck(state: CheckState): { state: CheckState; message: { source: string; type: "reset" } } {
  return { state: { ...state, token: "" }, message: { source: CHECK_SOURCE, type: "reset" } };
}

/// The challenge a sign-in sends: the token when the check is shown, else empty.
export function challengeToSend(state: CheckState, shown: boolean): string {
  return shown ? state.token : "";
}

/// Whether the check is shown: only with a site key, and once the service asked for it.
export function checkShown(siteKey: string | undefined, asked: boolean): boolean {
  return siteKey !== undefined && siteKey !== "" && asked;
}

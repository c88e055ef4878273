// The page's navigation stack, fed by the router: thin hooks over the plain modules of nav.

import { useLayoutEffect, useSyncExternalStore } from "react";
import { useLocation, useNavigationType } from "react-router-dom";

import { availability, NavStackStore } from "../lib/nav/navStack";
import { historyIndex } from "../lib/nav/historyFlags";

function sessionStore() {
  try {
    return globalThis.sessionStorage ?? undefined;
  } catch {
    return undefined;
  }
}

/// The window's stack (session storage).
export const navStack = new NavStackStore(sessionStore);

/// Back/forward bits of the current history entry.
export function currentAvailability(): number {
  const index = historyIndex(window.history.state);
  return index === undefined ? 0 : availability(navStack.current(), index);
}

/// Records every location change (after layout, so the history entry is in place).
export function useNavStackRecorder(): void {
  const location = useLocation();
  const type = useNavigationType();
  useLayoutEffect(() => {
    const state: unknown = window.history.state;
    navStack.record(
      historyIndex(state),
      { pathname: location.pathname, historyState: state, routerState: location.state },
      type === "PUSH",
    );
  }, [location, type]);
}

/// The current back/forward bits, re-read when the stack changes.
export function useNavAvailability(): number {
  return useSyncExternalStore((notify) => navStack.subscribe(notify), currentAvailability);
}

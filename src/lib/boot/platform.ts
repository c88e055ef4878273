// Which platform the page runs on. The same page serves the desktop shell, phones and the web;
// this build takes only the desktop branches. The Linux desktop answers for the desktop with a
// title bar and a mirror; the Mac, phone and web predicates answer false here.

import { isDesktopShell } from "../desktop/framework";

export { isDesktopShell };

function userAgent(): string {
  return typeof navigator === "undefined" ? "" : navigator.userAgent;
}

export function isMacDesktop(): boolean {
  return isDesktopShell() && /Macintosh|Mac OS X/.test(userAgent());
}

/// The desktop with the page's own title bar, the mirror, the update prompt and provider
/// sign-in in the system browser.
export function isWindowsDesktop(): boolean {
  return isDesktopShell() && !isMacDesktop();
}

export function isDesktopWithMirror(): boolean {
  return isWindowsDesktop() || isMacDesktop();
}

export function isPhoneShell(): boolean {
  return false;
}

export function isWeb(): boolean {
  return !isDesktopShell() && !isPhoneShell();
}

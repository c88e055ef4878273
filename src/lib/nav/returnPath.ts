// The return path: where a signed-out person was going, kept across the sign-in. Only paths of
// this page's own routes are kept, so a crafted link cannot send a person elsewhere afterwards.

import { readShelfPath } from "./paths";
import type { SessionStore } from "./navStack";

export const RETURN_PATH_KEY = "tg:returnPath";
export const RETURN_PATH_MAX = 512;

export function isReturnPath(path: unknown): path is string {
  if (typeof path !== "string" || path.length === 0 || path.length > RETURN_PATH_MAX) return false;
  if (!path.startsWith("/") || path.startsWith("//") || path.includes("://") || path.includes("\\")) return false;
  for (let i = 0; i < path.length; i += 1) {
    const code = path.charCodeAt(i);
    if (code < 0x20 || code === 0x7f) return false;
  }
  const pathname = path.replace(/[?#].*$/s, "");
  if (pathname === "/login" || pathname.startsWith("/login/")) return false;
  if (pathname === "/" || pathname === "/delete-account") return true;
  if (pathname === "/rescued" || /^\/rescued\/[^/]+$/.test(pathname)) return true;
  const place = readShelfPath(pathname);
  return place !== undefined && place.kind !== "other";
}

export function keepReturnPath(store: SessionStore | undefined, path: string): boolean {
  if (!isReturnPath(path)) return false;
  try {
    store?.setItem(RETURN_PATH_KEY, path);
    return store !== undefined;
  } catch {
    return false;
  }
}

/// Takes the kept path (removing it); anything not a return path answers nothing.
export function takeReturnPath(store: SessionStore | undefined): string | undefined {
  try {
    const path = store?.getItem(RETURN_PATH_KEY);
    store?.removeItem(RETURN_PATH_KEY);
    return isReturnPath(path) ? path : undefined;
  } catch {
    return undefined;
  }
}

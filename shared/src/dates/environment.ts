// The three facts of the running device that dates depend on: its locale, the current time and
// the user's time zone. Everything else asks here, so a test fixes them in one place.
//
// The user's zone is re-read at most every 60 seconds: a laptop that crosses zones catches up
// within a minute, and a table of 10,000 cells asks the platform once.

import { hasZoneShape } from "./storedForm";

export interface FixedEnvironment {
  locale?: string;
  now?: number;
  zone?: string;
}

const ZONE_REREAD_MS = 60_000;

let fixed: FixedEnvironment = {};
let zoneRead: { zone: string; at: number } | null = null;

/** Fixes any of locale, now and zone until `resetDateEnvironment`; for tests. */
export function fixDateEnvironment(env: FixedEnvironment): void {
  fixed = { ...env };
  zoneRead = null;
}

export function resetDateEnvironment(): void {
  fixed = {};
  zoneRead = null;
}

export function currentNow(): number {
  return fixed.now ?? Date.now();
}

export function currentLocale(): string {
  if (fixed.locale !== undefined) return fixed.locale;
  const nav = (globalThis as { navigator?: { language?: unknown } }).navigator;
  if (nav && typeof nav.language === "string" && nav.language !== "") return nav.language;
  try {
    return new Intl.DateTimeFormat().resolvedOptions().locale;
  } catch {
    return "en-US";
  }
}

function systemZone(): string {
  try {
    const zone = new Intl.DateTimeFormat().resolvedOptions().timeZone;
    return typeof zone === "string" && hasZoneShape(zone) ? zone : "UTC";
  } catch {
    return "UTC";
  }
}

/** The user's zone: the system's resolved zone when it has the zone-name shape, else "UTC". */
export function currentUserZone(): string {
  if (fixed.zone !== undefined) return fixed.zone;
  const now = Date.now();
  if (zoneRead === null || now - zoneRead.at >= ZONE_REREAD_MS || now < zoneRead.at) {
    zoneRead = { zone: systemZone(), at: now };
  }
  return zoneRead.zone;
}

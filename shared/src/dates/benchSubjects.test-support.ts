import { formatDateValue } from "./display";
import { instantOf } from "./moments";
import type { Moment } from "./storedForm";

// What the display benchmark measures, bundled and run outside Vitest's module transform.
// 10,000 values: whole days, times without zone, and zoned times in five zones spread over two
// years (so offsets change under them), shown "medium" on the 12-hour clock.
const ZONES = ["America/New_York", "Europe/Berlin", "Asia/Kolkata", "Australia/Sydney", "America/Santiago"];
const moments: Moment[] = [];
for (let i = 0; i < 10_000; i++) {
  const n = Date.UTC(2025, 0, 1) / 86_400_000 + ((i * 37) % 730);
  const day = new Date(n * 86_400_000).toISOString().slice(0, 10);
  const time = `${String((i * 7) % 24).padStart(2, "0")}:${String((i * 13) % 60).padStart(2, "0")}`;
  if (i % 3 === 0) moments.push({ day });
  else if (i % 3 === 1) moments.push({ day, time });
  else moments.push({ day, time, zone: ZONES[i % ZONES.length] as string });
}
const instants = moments.map((m) => instantOf(m, m.zone ?? "UTC") as number);
const options = { format: "medium", clock: "12", readerZone: "UTC", locale: "en-US" };
const platform = new Map(
  ["UTC", ...ZONES].map((zone) => [
    zone,
    new Intl.DateTimeFormat("en-US", { dateStyle: "medium", timeStyle: "short", hourCycle: "h12", timeZone: zone }),
  ]),
);
const platformOffset = new Map(
  ["UTC", ...ZONES].map((zone) => [zone, new Intl.DateTimeFormat("en-US", { timeZone: zone, timeZoneName: "shortOffset" })]),
);

export function ours(): void {
  for (const m of moments) formatDateValue(m, options);
}

export function platformShortOffset(): void {
  for (let i = 0; i < moments.length; i++) {
    const zone = (moments[i] as Moment).zone ?? "UTC";
    (platformOffset.get(zone) as Intl.DateTimeFormat).format(instants[i]);
  }
}

export function platformDateTime(): void {
  for (let i = 0; i < moments.length; i++) {
    const zone = (moments[i] as Moment).zone ?? "UTC";
    (platform.get(zone) as Intl.DateTimeFormat).format(instants[i]);
  }
}

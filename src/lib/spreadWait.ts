// Every backoff of the page waits a spread wait: devices that failed together (a service
// restart, a network that came back) do not all come back in the same millisecond.

/**
 * A wait spread uniformly between half of `ms` and `ms`, rounded up (never past `ms`); below 0
 * (or not a number) counts as 0. `random` is the source in [0, 1), `Math.random` by default.
 */
export function spreadWait(ms: number, random: () => number = Math.random): number {
  const m = ms > 0 ? ms : 0;
  if (m === 0) return 0;
  const r = random();
  const share = r >= 0 && r < 1 ? r : 0;
  return Math.min(m, Math.ceil(m / 2 + (share * m) / 2));
}

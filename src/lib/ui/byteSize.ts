// Byte sizes as people read them: "B" below 1 KB, then KB, MB and GB of 1,024 each; KB in whole
// numbers, the larger units with one decimal below 10 and whole from 10 (1.5 MB, but 12 MB).

const UNITS = ["MB", "GB"] as const;

/// A byte count as shown on screen; anything that is not a count shows as "0 B".
export function formatBytes(bytes: number): string {
  const n = Number.isFinite(bytes) && bytes > 0 ? Math.floor(bytes) : 0;
  if (n < 1024) return `${n} B`;
  const kb = n / 1024;
  if (Math.round(kb) < 1024) return `${Math.round(kb)} KB`;
  let value = kb / 1024;
  let unit = 0;
  while (unit < UNITS.length - 1 && roundShown(value) >= 1024) {
    value /= 1024;
    unit += 1;
  }
  return `${shown(value)} ${UNITS[unit]}`;
}

function roundShown(value: number): number {
  return value < 10 ? Math.round(value * 10) / 10 : Math.round(value);
}

function shown(value: number): string {
  const rounded = roundShown(value);
  // 9.96 rounds to 10.0: from 10 the figure is whole.
  return rounded < 10 ? rounded.toFixed(1) : String(Math.round(value));
}

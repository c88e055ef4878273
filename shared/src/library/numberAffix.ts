// The text written before or after a number column's values.
//
// Pure; callable from any thread.

export const NUMBER_AFFIX_MAX = 12;

/** The first 12 characters, runs of CR, LF and tab as one blank; undefined when blank. */
export function cleanNumberAffix(raw: unknown): string | undefined {
  if (typeof raw !== "string") return undefined;
  const text = Array.from(raw.replace(/[\r\n\t]+/g, " ")).slice(0, NUMBER_AFFIX_MAX).join("");
  return text.trim() === "" ? undefined : text;
}

/** Decimal places: a number floored or a one-digit text, clamped to 0..5. */
export function cleanDecimalPlaces(raw: unknown): number | undefined {
  let n: number;
  if (typeof raw === "number" && Number.isFinite(raw)) n = Math.floor(raw);
  else if (typeof raw === "string" && /^\d$/.test(raw.trim())) n = Number(raw.trim());
  else return undefined;
  return Math.min(5, Math.max(0, n));
}

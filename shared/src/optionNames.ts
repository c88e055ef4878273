// Option names: the option a text names (by its name or a past name), and each option's past
// names kept clean so that one past name leads to one option.
//
// Pure; callable from any thread.

import { isPlainMap, putOwn } from "./engine/own";

function fold(text: string): string {
  return text.trim().toLowerCase();
}

/** The option equal to the trimmed text ignoring case, else the first whose past names hold it. */
export function optionNamed(text: string, options: readonly string[], pastNames?: Readonly<Record<string, readonly string[]>>): string | null {
  const want = fold(text);
  if (want === "") return null;
  for (const option of options) if (fold(option) === want) return option;
  if (pastNames === undefined) return null;
  for (const option of options) {
    const past = Object.prototype.hasOwnProperty.call(pastNames, option) ? pastNames[option] : undefined;
    if (Array.isArray(past) && past.some((name) => typeof name === "string" && fold(name) === want)) return option;
  }
  return null;
}

/** Past names per current option: trimmed, each once over all options, never a current name. */
export function cleanOptionNames(raw: unknown, options: readonly string[]): Record<string, string[]> | undefined {
  if (!isPlainMap(raw)) return undefined;
  const current = new Set(options.map(fold));
  const seen = new Set<string>();
  const out: Record<string, string[]> = {};
  let any = false;
  for (const option of options) {
    const list = Object.prototype.hasOwnProperty.call(raw, option) ? raw[option] : undefined;
    if (!Array.isArray(list)) continue;
    const kept: string[] = [];
    for (const item of list) {
      if (typeof item !== "string") continue;
      const name = item.trim();
      const key = fold(name);
      if (name === "" || current.has(key) || seen.has(key)) continue;
      seen.add(key);
      kept.push(name);
    }
    if (kept.length > 0) {
      putOwn(out, option, kept);
      any = true;
    }
  }
  return any ? out : undefined;
}

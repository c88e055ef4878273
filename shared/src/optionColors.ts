// The colours a select option may have.
//
// Pure; callable from any thread.

import { isPlainMap, putOwn } from "./engine/own";
import { OPTION_COLORS, type OptionColor } from "./libraryDefinition";

export { OPTION_COLORS, type OptionColor };

export function isOptionColor(value: unknown): value is OptionColor {
  return typeof value === "string" && (OPTION_COLORS as readonly string[]).includes(value);
}

/** The current options' colours that are allowed; undefined when none. */
export function cleanOptionColors(raw: unknown, options: readonly string[]): Record<string, OptionColor> | undefined {
  if (!isPlainMap(raw)) return undefined;
  const out: Record<string, OptionColor> = {};
  let any = false;
  for (const option of options) {
    const colour = Object.prototype.hasOwnProperty.call(raw, option) ? raw[option] : undefined;
    if (isOptionColor(colour)) {
      putOwn(out, option, colour);
      any = true;
    }
  }
  return any ? out : undefined;
}

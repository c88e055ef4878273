// Nesting limits for values that arrive from outside. The test walks with its own stack, so a
// hostile nesting cannot exhaust the call stack of the very code meant to refuse it.
//
// Pure; callable from any thread.

/** Levels of a mutation's arguments. */
export const ARGS_DEPTH_MAX = 64;
/** Levels of a whole request: a request wraps arguments of up to ARGS_DEPTH_MAX levels. */
export const REQUEST_DEPTH_MAX = 2 * ARGS_DEPTH_MAX;

/** Whether any object or array in the value stands more than `most` levels deep (the value is level 1). */
export function deeperThan(value: unknown, most: number): boolean {
  const values: unknown[] = [value];
  const levels: number[] = [1];
  while (values.length > 0) {
    const item = values.pop();
    const level = levels.pop() as number;
    if (typeof item !== "object" || item === null) continue;
    if (level > most) return true;
    const children: unknown[] = Array.isArray(item) ? item : Object.values(item);
    for (const child of children) {
      if (typeof child === "object" && child !== null) {
        values.push(child);
        levels.push(level + 1);
      }
    }
  }
  return false;
}

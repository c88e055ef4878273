// The app's fight hook: a touched row was fought over when the entry's `conflict` annotation
// names it, so the engine re-aims later guards only to revisions a device actually saw.
//
// Pure; callable from any thread.

import type { Entry, Touch } from "../engine/model";
import { isPlainMap } from "../engine/own";

export function annotatedFight(entry: Entry, touch: Touch): boolean {
  const conflict = entry.annotations?.["conflict"];
  return isPlainMap(conflict) && conflict["id"] === touch.id;
}

// Steps the real-window tests share around restarts: a screenshot once the page painted, and a
// start script that carries the page's local storage over a restart.

import { writeFileSync } from "node:fs";
import { join } from "node:path";

import type { Driver } from "./driver";
import type { WindowRig } from "./session";

/** Saves a screenshot once the page painted what the test just did (a shot shows the last frame). */
export async function shot(rig: WindowRig, driver: Driver, name: string): Promise<void> {
  await driver.executeAsync("const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));");
  rig.save(name, await driver.screenshot());
}

/**
 * A start script that puts back the page's local storage as it stands now. The shelves' own list
 * lives in IndexedDB, written durably; a local-storage write in the last moments before the
 * program ends may not reach the disk (the harness's known limit), so the last opened shelf is
 * carried over this way.
 */
export async function keptLocalStorage(rig: WindowRig, driver: Driver): Promise<string> {
  const entries = await driver.execute<[string, string][]>("return Object.keys(localStorage).map((key) => [key, localStorage.getItem(key)])");
  const path = join(rig.home, "kept-local-storage.js");
  writeFileSync(path, entries.map(([key, value]) => `localStorage.setItem(${JSON.stringify(key)}, ${JSON.stringify(value)});`).join("\n") + "\n");
  return path;
}

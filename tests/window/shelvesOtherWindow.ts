// Another window of the program, for the shelves' window tests: a page script (bundled from
// shelvesOtherWindowPage/probe.ts) that writes what another window writes to what the windows
// share, so this window's answer to it can be driven and seen.

import { resolve } from "node:path";
import { buildSync } from "esbuild";

import type { Driver } from "./driver";

const script = buildSync({
  entryPoints: [resolve("tests/window/shelvesOtherWindowPage/probe.ts")],
  bundle: true,
  write: false,
  format: "iife",
  platform: "browser",
  target: "es2022",
  logLevel: "error",
}).outputFiles[0]?.text;

async function installed(driver: Driver): Promise<void> {
  if (script === undefined) throw new Error("the other window's page script did not build");
  // The page's policy allows no eval; a WebDriver script is the automation's own, so the script
  // rides as the script itself.
  if (!(await driver.execute<boolean>("return !!window.__tgOtherWindow"))) await driver.execute(script + "\nreturn null");
}

/** Another window deletes a shelf of this device; answers the state its entry had. */
export async function deleteElsewhere(driver: Driver, shelfId: string): Promise<string> {
  await installed(driver);
  return driver.executeAsync<string>(
    "const done = arguments[arguments.length - 1]; window.__tgOtherWindow.deleteDeviceShelf(arguments[0]).then(done, (e) => done('failed: ' + e))",
    shelfId,
  );
}

/** From now on another visible window of the account cannot save what it holds. */
export async function windowThatCannotSave(driver: Driver): Promise<void> {
  await installed(driver);
  await driver.execute("window.__tgOtherWindow.refuseToSave(); return null");
}


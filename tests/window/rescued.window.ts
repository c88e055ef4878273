// Rescued in the real window: the page's own Rescued store writes into the page's IndexedDB
// ("tessellated-grove-app:device", store "rescued" keyed by shelf and item), and an entry, words
// with an emoji, a NUL, a lone surrogate and 200 KB of text included, is read back byte for byte
// after the program restarts. (Its screens come with the Rescued place; this checks the store.)

import { resolve } from "node:path";
import { buildSync } from "esbuild";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Driver } from "./driver";
import { WindowRig } from "./session";

const probe = process.env.TG_WINDOW_PROBE;
const shots = process.env.TG_WINDOW_SHOTS ?? resolve("build/window-shots");

const script = buildSync({ entryPoints: [resolve("tests/window/rescuedPage/probe.ts")], bundle: true, write: false, format: "iife", platform: "browser", target: "es2022", logLevel: "error" }).outputFiles[0]?.text ?? "";

const entry = {
  person: "device-person",
  shelfId: "0ABCDEFGHJKMN",
  itemId: "0000000000000000000000N001",
  kind: "note",
  title: "Kept \u{1F600}",
  shelfName: "My Shelf",
  folderPath: "Work / Plans",
  reason: "deleted",
  at: 1_800_000_000_123,
  markdown: "---\ntopic: text\n---\nline one\r\nNUL \u0000 here, lone \ud800 half, \u05e9\u05dc\u05d5\u05dd\n" + "words ".repeat(35_000),
  from: ["01DEVICE.7", "01DEVICE.3"],
};

async function call<T>(driver: Driver, method: string, ...args: unknown[]): Promise<T> {
  // The page's policy allows no eval; a WebDriver script is the automation's own, so the probe
  // rides as the script itself.
  if (!(await driver.execute<boolean>("return !!window.__tgRescuedProbe"))) await driver.execute(script + "\nreturn null");
  return driver.executeAsync<T>(
    "const done = arguments[arguments.length - 1]; window.__tgRescuedProbe[arguments[0]](...arguments[1]).then(done, (e) => done('failed: ' + e))",
    method,
    args,
  );
}

describe.skipIf(!probe)("Rescued in the real window", () => {
  const rig = new WindowRig(probe ?? "", shots);
  let driver: Driver;

  beforeAll(async () => {
    await rig.start();
    driver = await rig.open();
  });

  afterAll(async () => {
    await driver?.end();
    await rig.stop();
  });

  it("writes an entry into the page's own database and reads it back byte for byte after a restart", async () => {
    expect(await call(driver, "put", JSON.stringify(entry))).toBe("added");
    expect(await call(driver, "put", JSON.stringify(entry))).toBe("same");
    const tables = JSON.parse(await call<string>(driver, "tables", "device")) as { version: number; stores: { name: string; keyPath: unknown }[] };
    expect(tables).toEqual({
      version: 2,
      stores: [
        { name: "exitDrafts", keyPath: ["shelfId", "key"] },
        { name: "noteEpitaphs", keyPath: ["shelfId", "id"] },
        { name: "rescued", keyPath: ["shelfId", "itemId"] },
      ],
    });
    const before = await call<string>(driver, "get", entry.person, entry.shelfId, entry.itemId);
    expect(JSON.parse(before)).toEqual(entry);
    await rig.close(driver);
    driver = await rig.open();
    const after = await call<string>(driver, "get", entry.person, entry.shelfId, entry.itemId);
    expect(after).toBe(before);
  });
});

// The list of this device's shelves in the real window: the store's table of writes from each
// state and the list's own rules, run by a page script over WebKit's IndexedDB, the same suite
// the Node tests run under fake-indexeddb.

import { resolve } from "node:path";
import { buildSync } from "esbuild";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { LIST_CHECKS, STORE_CASES } from "../../src/lib/device/deviceShelves/store.suite";
import type { Driver } from "./driver";
import { WindowRig } from "./session";

const probe = process.env.TG_WINDOW_PROBE;
const shots = process.env.TG_WINDOW_SHOTS ?? resolve("build/window-shots");

const script = buildSync({ entryPoints: [resolve("tests/window/deviceStorePage/probe.ts")], bundle: true, write: false, format: "iife", platform: "browser", target: "es2022", logLevel: "error" }).outputFiles[0]?.text ?? "";

describe.skipIf(!probe)("the device's list of shelves in the real window", () => {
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

  it("answers every write from every state, and keeps the list's rules, in WebKit's IndexedDB", async () => {
    // The page's policy allows no eval; a WebDriver script is the automation's own, so the probe
    // rides as the script itself.
    await driver.execute(script + "\nreturn null");
    const out = JSON.parse(
      await driver.executeAsync<string>("const done = arguments[arguments.length - 1]; window.__tgDeviceStoreProbe.run().then(done, (e) => done(JSON.stringify({ failed: String(e) })))"),
    ) as { cases: { name: string; got: unknown }[]; checks: { name: string; got: unknown }[] };
    expect(out.cases).toEqual(STORE_CASES.map((c) => ({ name: c.name, got: JSON.parse(JSON.stringify({ answer: c.answer, after: c.after })) as unknown })));
    expect(out.checks).toEqual(LIST_CHECKS.map((c) => ({ name: c.name, got: c.expected })));
  });
});

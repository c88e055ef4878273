import { afterEach, describe, expect, test } from "vitest";
import { createAccountApplication } from "../account/application";
import { testPorts } from "../account/testPorts.test-support";
import { closeProfile, newProfile, openPage, type Profile, type TestPage } from "../../lib/device/deviceShelves/pages.test-support";
import { ClosedHere, CLOSED_SHELVES_KEY } from "./closedHere";
import { deviceShelfOperations } from "./deviceOps";

let open: { profile: Profile; page: TestPage } | undefined;
afterEach(() => {
  if (open !== undefined) closeProfile(open.profile, [open.page]);
  open = undefined;
});

describe("device shelves through the account application", () => {
  test("without a device port the operations answer their empty values", async () => {
    const app = createAccountApplication(testPorts("http://127.0.0.1:9").ports);
    expect(app.offlineShelvesAvailable()).toBe(false);
    expect(app.isDeviceShelf({ shelfId: "A" })).toBe(false);
    expect(app.observeDeviceShelves().getSnapshot()).toEqual([]);
    expect(await app.createDeviceShelf({ name: "Trip" })).toEqual({ status: "failed" });
    expect(app.shelfClosedHere({ shelfId: "A" })).toBe(false);
  });

  test("with one: make, list, find home, closed here", async () => {
    const profile = newProfile();
    const page = openPage(profile);
    open = { profile, page };
    await page.shelves.start();
    const rig = testPorts("http://127.0.0.1:9");
    rig.local.set(CLOSED_SHELVES_KEY, JSON.stringify(["S"]));
    const app = createAccountApplication({ ...rig.ports, device: { ops: deviceShelfOperations(page.shelves, { log: () => undefined }), closed: new ClosedHere(rig.local) } });
    expect(app.offlineShelvesAvailable()).toBe(true);
    const made = await app.createDeviceShelf({ name: "Trip" });
    expect(made).toEqual({ status: "done", shelfId: expect.any(String) });
    const shelfId = made.status === "done" ? made.shelfId : "";
    expect(app.isDeviceShelf({ shelfId })).toBe(true);
    expect(app.observeDeviceShelves().getSnapshot()).toEqual([{ shelfId, name: "Trip", syncing: false }]);
    expect(await app.findDeviceHome({})).toEqual({ status: "shelf", shelfId });
    expect(app.shelfClosedHere({ shelfId: "S" })).toBe(true);
    expect(app.observeShelfClosedHere({ shelfId: "T" }).getSnapshot()).toBe(false);
  });
});

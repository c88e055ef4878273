// The account application's settings operations against the service double: two-factor turned
// on and off with codes computed from the setup key, and the Markdown Mirror and update
// operations over a desktop the test plays.

import { afterAll, beforeAll, describe, expect, test } from "vitest";

import { testApp } from "../../../shared/src/engine/testApp.test-support";
import { startServiceDouble, type ServiceDouble } from "../../../tests/service/serviceDouble";
import { totp } from "../../../tests/service/totp";
import { createAccountApplication } from "./application";
import { testPorts } from "./testPorts.test-support";
import type { DesktopPort } from "./types";

let double: ServiceDouble;

beforeAll(async () => {
  double = await startServiceDouble({ app: testApp });
  double.ctl.addAccount({ email: "bea@example.test", password: "bea-password", displayName: "Bea", uid: "bea" });
  double.ctl.addShelf({ id: "2BEASHE1F0000", name: "Notes", members: { bea: "owner" } });
});

afterAll(async () => {
  await double.close();
});

describe("settings operations", () => {
  test("two-factor: begin with the password, confirm with a code from the setup key, recovery codes, then a second sign-in asks for a code; off again", async () => {
    const rig = testPorts(double.api);
    const app = createAccountApplication(rig.ports);
    expect(await app.signIn({ email: "bea@example.test", password: "bea-password" })).toMatchObject({ status: "signed-in" });
    expect(await app.readTwoFactor()).toEqual({ status: "done", security: { twoFactor: false, recoveryCodesLeft: 0 } });
    expect(await app.beginTwoFactor({ currentPassword: "wrong" })).toMatchObject({ status: "refused", code: "invalid_credentials" });
    const begun = (await app.beginTwoFactor({ currentPassword: "bea-password" })) as { status: string; setup: { setupId: string; secret: string; uri: string } };
    expect(begun.setup.uri).toContain(`secret=${begun.setup.secret}`);
    expect(await app.confirmTwoFactor({ setupId: begun.setup.setupId, code: "000000" === totp(begun.setup.secret, Date.now()) ? "111111" : "000000" })).toMatchObject({ code: "invalid_two_factor_code" });
    const confirmed = (await app.confirmTwoFactor({ setupId: begun.setup.setupId, code: totp(begun.setup.secret, Date.now()) })) as { recoveryCodes: string[] };
    expect(confirmed.recoveryCodes).toHaveLength(10);
    expect(await app.readTwoFactor()).toEqual({ status: "done", security: { twoFactor: true, recoveryCodesLeft: 10 } });

    expect(await app.logout({ confirmed: true })).toMatchObject({ status: "signed-out" });
    const asked = await app.signIn({ email: "bea@example.test", password: "bea-password" });
    expect(asked).toMatchObject({ status: "second-factor" });
    const challenge = (asked as { challenge: string }).challenge;
    expect(await app.verifySecondFactor({ challenge, code: totp(begun.setup.secret, Date.now()) })).toMatchObject({ status: "signed-in" });

    expect(await app.manageTwoFactor({ operation: "disable", currentPassword: "bea-password", code: confirmed.recoveryCodes[0] })).toMatchObject({ status: "done" });
    expect(await app.readTwoFactor()).toEqual({ status: "done", security: { twoFactor: false, recoveryCodesLeft: 0 } });
    await app.logout({ confirmed: true });
  });

  test("mirror and updates over the desktop: the account's shelf is listed, turns on into its folder, the update prompt waits for its first check", async () => {
    const sent: string[] = [];
    const desktop: DesktopPort = {
      waitsForBrowser: false,
      listen: async () => () => undefined,
      invoke: async (command, args) => {
        sent.push(command);
        if (command === "mirror_folder") return { root: "/home/bea/TesselGrove", names: [] };
        if (command === "mirror_make") return args?.shelf === "Notes";
        if (command === "update_check") return { version: "9.9.9", required: false };
        return null;
      },
    };
    const rig = testPorts(double.api, { desktop });
    const app = createAccountApplication(rig.ports);
    await app.signIn({ email: "bea@example.test", password: "bea-password" });
    const all = app.observeLocalCopies();
    const stop = all.subscribe(() => undefined);
    expect(all.getSnapshot().map((r) => [r.shelfId, r.name, r.state.status])).toEqual([["2BEASHE1F0000", "Notes", "off"]]);
    expect(await app.setLocalCopy({ shelfId: "2BEASHE1F0000", on: true })).toMatchObject({ on: true, status: "starting", folder: "/home/bea/TesselGrove/Notes" });
    expect(app.observeLocalCopy({ shelfId: "2BEASHE1F0000" }).getSnapshot().status).toBe("starting");
    expect(sent).toEqual(expect.arrayContaining(["mirror_folder", "mirror_make", "tray_status", "mirror_background"]));
    stop();
    expect(app.observeAppUpdate().getSnapshot()).toEqual({ status: "none" });
    expect(await app.restartToUpdate()).toEqual({ status: "none" });
    expect(app.preferenceRanges()).toEqual({ zoom: { min: 70, max: 150, step: 5 } });
    await app.logout({ confirmed: true });
  });

  test("without a desktop: no mirror, no update, and the off state", async () => {
    const app = createAccountApplication(testPorts(double.api).ports);
    expect(await app.setLocalCopy({ shelfId: "X", on: true })).toMatchObject({ available: false, on: false, status: "off" });
    expect(app.observeLocalCopies().getSnapshot()).toEqual([]);
    expect(app.observeAppUpdate().getSnapshot()).toEqual({ status: "none" });
    expect(app.openMirrorSystemSettings()).toBe(false);
  });
});

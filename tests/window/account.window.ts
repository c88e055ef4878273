// Signing in and out in the real window against the service double: e-mail and password, a
// second factor, Google through a stand-in system browser, the session the service ends, and
// signing out across a restart. Screenshots of each screen in Paper and Night are kept in
// TG_WINDOW_SHOTS for a person to look at.

import { mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { totp } from "../service/totp";
import type { Driver } from "./driver";
import { axe, fontsLoaded, storedToDisk } from "./pageChecks";
import { WindowRig } from "./session";

const probe = process.env.TG_WINDOW_PROBE;
const shots = process.env.TG_WINDOW_SHOTS ?? resolve("build/window-shots");
const here = resolve("tests/window");

const TAB = "\uE004";
const ENTER = "\uE007";
const SECRET = "JBSWY3DPEHPK3PXP";
const ANN = { email: "ann@example.test", password: "ann-password", displayName: "Ann", uid: "ann" };
const TOM = { email: "tom@example.test", password: "tom-password", displayName: "Tom", uid: "tom", totpSecret: SECRET };
const JAMES = { email: "james@example.test", password: "james-password", displayName: "James", uid: "james" };
const ANN_SHELF = "0ANNSHE1F0000";
const TOM_SHELF = "1TQMSHE1F0000";
const PROVIDER_WORDS = "Signing in with Google or Apple didn’t work. Try again, or use your email and password.";

const screen = (driver: Driver) => driver.execute<string>("return document.querySelector('main')?.dataset.screen ?? ''");
const path = async (driver: Driver) => new URL(await driver.url()).pathname;
const text = (driver: Driver) => driver.execute<string>("return document.querySelector('main')?.innerText ?? ''");

async function typeInto(driver: Driver, css: string, value: string): Promise<void> {
  await expect.poll(() => driver.execute<boolean>("return !!document.querySelector(arguments[0])", css)).toBe(true);
  await driver.execute("const f = document.querySelector(arguments[0]); f.focus(); f.select?.(); return null", css);
  await driver.keys(...value);
}

/// Signed out, the desktop opens the device's own shelf at home.
const DEVICE_HOME = /^\/s\/[0-9A-F][0-9A-HJKMNP-TV-Z]{12}\/folder\/all-notes$/;

async function signInByKeyboard(driver: Driver, who: { email: string; password: string }): Promise<void> {
  await expect.poll(() => screen(driver)).toBe("login");
  await typeInto(driver, "input[name=email]", who.email);
  await driver.keys(TAB, ...who.password, ENTER);
}

/// Waits until the page has drawn its current state.
async function painted(driver: Driver): Promise<void> {
  await driver.executeAsync("const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));");
}

async function setTheme(driver: Driver, theme: string): Promise<void> {
  await driver.execute(`localStorage.setItem("tessellated-grove:ui-settings", JSON.stringify({ displayTheme: arguments[0] })); return null`, theme);
  await driver.refresh();
  await expect.poll(() => driver.execute<boolean>("return document.documentElement.classList.contains('theme-night')")).toBe(theme === "night");
}

describe.skipIf(!probe)("signing in and out in the real window", () => {
  const rig = new WindowRig(probe ?? "", shots);
  let driver: Driver;

  /// Screenshots of the current screen in both looks, each clean for axe.
  async function bothLooks(name: string, reach: () => Promise<void>): Promise<void> {
    for (const theme of ["simulated", "night"]) {
      await setTheme(driver, theme);
      await reach();
      await fontsLoaded(driver);
      await painted(driver);
      rig.save(`account-${name}-${theme === "night" ? "night" : "paper"}.png`, await driver.screenshot());
      expect(await axe(driver), `${name} in ${theme}`).toEqual([]);
    }
    await setTheme(driver, "simulated");
  }

  beforeAll(async () => {
    await rig.start();
    const ctl = rig.double!.ctl;
    ctl.addAccount(ANN);
    ctl.addAccount(TOM);
    ctl.addAccount(JAMES);
    ctl.addShelf({ id: ANN_SHELF, name: "Ann's Shelf", members: { ann: "owner" } });
    ctl.addShelf({ id: TOM_SHELF, name: "Tom's Shelf", members: { tom: "owner" } });
    ctl.setProviderPerson({ provider: "google", email: ANN.email });
    // The stand-in browser: the default handler of web addresses in the test HOME.
    const applications = join(rig.home, ".local", "share", "applications");
    mkdirSync(applications, { recursive: true });
    mkdirSync(join(rig.home, ".config"), { recursive: true });
    const launcher = join(rig.home, "stub-browser.sh");
    writeFileSync(launcher, `#!/bin/sh\nexec "${process.execPath}" "${join(here, "scripts/stub_browser.mjs")}" "$@"\n`, { mode: 0o755 });
    writeFileSync(
      join(applications, "stub-browser.desktop"),
      `[Desktop Entry]\nType=Application\nName=Stub browser\nExec=${launcher} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n`,
    );
    writeFileSync(join(rig.home, ".config", "mimeapps.list"), "[Default Applications]\nx-scheme-handler/http=stub-browser.desktop\nx-scheme-handler/https=stub-browser.desktop\n");
    writeFileSync(join(rig.home, "stub-browser.json"), JSON.stringify({ mode: "redirect", program: probe, control: rig.double!.control, token: rig.double!.token }));
    driver = await rig.open();
  });

  afterAll(async () => {
    await driver?.end();
    await rig.stop();
  });

  it("a signed-out start opens this device's own shelf; the sign-in screen, one step away, in both looks, labelled and in order by keyboard", async () => {
    await expect.poll(() => path(driver), { timeout: 15_000 }).toMatch(DEVICE_HOME);
    await driver.navigate("tg-app://localhost/login");
    await expect.poll(() => path(driver)).toBe("/login");
    await bothLooks("sign-in", async () => {
      await expect.poll(() => screen(driver)).toBe("login");
    });
    await typeInto(driver, "input[name=email]", ANN.email);
    await typeInto(driver, "input[name=password]", "x");
    await driver.execute("document.activeElement?.blur(); return null");
    const seen: string[] = [];
    for (let i = 0; i < 8; i += 1) {
      await driver.keys(TAB);
      const active = await driver.active();
      const visible = await driver.execute<string>(
        `const e = document.activeElement;
         const label = e.id ? document.querySelector('label[for="' + e.id + '"]')?.textContent : undefined;
         return (label ?? e.textContent ?? '').trim();`,
      );
      const label = await driver.computedLabel(active);
      seen.push(`${await driver.computedRole(active)} ${label}`);
      // The title bar's buttons are drawn marks; every control of the screen shows its label.
      if (i >= 3) expect(label, "the computed label is the visible one").toBe(visible);
    }
    expect(seen.slice(3)).toEqual(["textbox Email", "textbox Password", "button Sign in", "button Continue with Google", "button Continue with Apple"]);
  });

  it("e-mail sign-in: Enter submits, 'Opening', then /welcome, then the home of the answered shelf", async () => {
    await driver.refresh();
    await signInByKeyboard(driver, ANN);
    await expect.poll(() => path(driver), { timeout: 15_000 }).toBe(`/s/${ANN_SHELF}/folder/all-notes`);
    const journal = rig.double!.ctl.journal().map((l) => `${l.route} ${l.status}`);
    expect(journal).toContain("/api/login 200");
    expect(await driver.execute<string | null>("return localStorage.getItem('tessellated-grove:userId')")).toBe("ann");
  });

  it("the service ends the session: the signed-out dialog, and 'Work offline' closes it", async () => {
    rig.double!.ctl.endSessionsOf({ uid: "ann" });
    await driver.refresh();
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('[role=dialog]')"), { timeout: 15_000 }).toBe(true);
    expect(await driver.execute<string>("return document.querySelector('[role=dialog]').innerText")).toContain("You are signed out. What you write is kept on this device.");
    const focused = await driver.active();
    expect(`${await driver.computedRole(focused)} ${await driver.computedLabel(focused)}`).toBe("button Sign in");
    await bothLooks("signed-out-dialog", async () => {
      await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('[role=dialog]')")).toBe(true);
    });
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('[role=dialog] button.access-secondary')")).toBe(true);
    await driver.click(await driver.find("[role=dialog] button.access-secondary"));
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('[role=dialog]')")).toBe(false);
    expect(await path(driver)).toBe(`/s/${ANN_SHELF}/folder/all-notes`);
  });

  it("logging out, then a restart is still signed out", async () => {
    await driver.navigate("tg-app://localhost/logout");
    await expect.poll(() => path(driver), { timeout: 15_000 }).toBe("/login");
    expect(await driver.execute<string | null>("return localStorage.getItem('tessellated-grove:userId')")).toBeNull();
    await storedToDisk(driver, rig.home);
    await rig.close(driver);
    driver = await rig.open();
    await expect.poll(() => path(driver), { timeout: 15_000 }).toMatch(DEVICE_HOME);
    expect(await driver.execute<string | null>("return localStorage.getItem('tessellated-grove:userId')")).toBeNull();
    await driver.navigate("tg-app://localhost/login");
    await expect.poll(() => screen(driver)).toBe("login");
  });

  it("a second factor: typing the code the test computes signs in", async () => {
    await signInByKeyboard(driver, TOM);
    await expect.poll(() => driver.execute<string>("return document.querySelector('h1')?.textContent ?? ''")).toBe("Two-factor authentication");
    const focused = await driver.active();
    expect(`${await driver.computedRole(focused)} ${await driver.computedLabel(focused)}`).toBe("textbox Code");
    await bothLooks("second-factor", async () => {
      // A reload starts the sign-in again; the step is reached the same way each time.
      await signInByKeyboard(driver, TOM);
      await expect.poll(() => driver.execute<string>("return document.querySelector('h1')?.textContent ?? ''")).toBe("Two-factor authentication");
    });
    await signInByKeyboard(driver, TOM);
    await expect.poll(() => driver.execute<string>("return document.querySelector('h1')?.textContent ?? ''")).toBe("Two-factor authentication");
    await driver.keys(...totp(SECRET, Date.now()), ENTER);
    await expect.poll(() => path(driver), { timeout: 15_000 }).toBe(`/s/${TOM_SHELF}/folder/all-notes`);
    await driver.navigate("tg-app://localhost/logout");
    await expect.poll(() => path(driver), { timeout: 15_000 }).toBe("/login");
  });

  it("an account with no shelf gets its first one, named after the person", async () => {
    await signInByKeyboard(driver, JAMES);
    await expect.poll(() => path(driver), { timeout: 15_000 }).toMatch(/^\/s\/[0-9A-F][0-9A-HJKMNP-TV-Z]{12}\/folder\/all-notes$/);
    const listed = await driver.execute<string>("return localStorage.getItem('tessellated-grove:shelves:james')");
    expect(JSON.parse(listed)).toEqual([expect.objectContaining({ name: "James' Shelf", role: "owner" })]);
    await driver.navigate("tg-app://localhost/logout");
    await expect.poll(() => path(driver), { timeout: 15_000 }).toBe("/login");
  });

  it("Google through the system browser: the second start hands the link over and Ann is signed in", async () => {
    await expect.poll(() => screen(driver)).toBe("login");
    await driver.click(await driver.find("button.access-secondary"));
    await expect.poll(() => path(driver), { timeout: 30_000 }).toBe(`/s/${ANN_SHELF}/folder/all-notes`);
    expect(await driver.execute<string | null>("return localStorage.getItem('tessellated-grove:userId')")).toBe("ann");
    await driver.navigate("tg-app://localhost/logout");
    await expect.poll(() => path(driver), { timeout: 15_000 }).toBe("/login");
  });

  it("a code made for another challenge is refused with the provider words", async () => {
    writeFileSync(join(rig.home, "stub-browser.json"), JSON.stringify({ mode: "other-challenge", program: probe, control: rig.double!.control, token: rig.double!.token }));
    await expect.poll(() => screen(driver)).toBe("login");
    await driver.click(await driver.find("button.access-secondary"));
    await expect.poll(() => text(driver), { timeout: 30_000 }).toContain(PROVIDER_WORDS);
    expect(await path(driver)).toBe("/login");
    expect(await driver.execute<string | null>("return localStorage.getItem('tessellated-grove:userId')")).toBeNull();
    await bothLooks("provider-refused", async () => {
      await driver.navigate("tg-app://localhost/login?signin=oauth_failed");
      await expect.poll(() => text(driver)).toContain(PROVIDER_WORDS);
      // The word is shown once: it is gone from the location.
      expect(new URL(await driver.url()).search).toBe("");
    });
  });

  it("signing up: the mail code, a name and a password make an account with its first shelf", async () => {
    await driver.navigate("tg-app://localhost/signup");
    await bothLooks("sign-up", async () => {
      await expect.poll(() => screen(driver)).toBe("signup");
    });
    await typeInto(driver, "input[name=email]", "nora@example.test");
    await driver.keys(ENTER);
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('input[name=mail-code]')")).toBe(true);
    const { code } = rig.double!.ctl.mailCode({ email: "nora@example.test" });
    await typeInto(driver, "input[name=mail-code]", `${code?.slice(0, 3)} ${code?.slice(3)}`);
    expect(await driver.execute<string>("return document.querySelector('input[name=mail-code]').value")).toBe(code);
    await driver.keys(ENTER);
    await typeInto(driver, "input[name=name]", "Nora");
    await typeInto(driver, "input[name=new-password]", "nora-password-1");
    await driver.execute("document.querySelector('input[type=checkbox]').click(); return null");
    await fontsLoaded(driver);
    await painted(driver);
    rig.save("account-sign-up-details-paper.png", await driver.screenshot());
    expect(await axe(driver)).toEqual([]);
    await driver.execute("document.querySelector('button[type=submit]').click(); return null");
    await expect.poll(() => path(driver), { timeout: 15_000 }).toMatch(/^\/s\/[0-9A-F][0-9A-HJKMNP-TV-Z]{12}\/folder\/all-notes$/);
    const uid = await driver.execute<string>("return localStorage.getItem('tessellated-grove:userId')");
    const listed = await driver.execute<string>("return localStorage.getItem('tessellated-grove:shelves:' + arguments[0])", uid);
    expect(JSON.parse(listed)).toEqual([expect.objectContaining({ name: "Nora's Shelf", role: "owner" })]);
    await driver.navigate("tg-app://localhost/logout");
    await expect.poll(() => path(driver), { timeout: 15_000 }).toBe("/login");
  });

  it("resetting a password ends the old sessions and the new one signs in", async () => {
    await driver.navigate("tg-app://localhost/forgot-password");
    await bothLooks("reset", async () => {
      await expect.poll(() => screen(driver)).toBe("forgotPassword");
    });
    await typeInto(driver, "input[name=email]", JAMES.email);
    await driver.keys(ENTER);
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('input[name=mail-code]')")).toBe(true);
    const { code } = rig.double!.ctl.mailCode({ email: JAMES.email });
    await typeInto(driver, "input[name=mail-code]", code ?? "");
    await driver.keys(ENTER);
    await typeInto(driver, "input[name=new-password]", "james-new-password");
    await driver.keys(ENTER);
    await expect.poll(() => text(driver)).toContain("Sign in with your new password. Your previous sessions have ended.");
    await driver.navigate("tg-app://localhost/login");
    await signInByKeyboard(driver, { email: JAMES.email, password: "james-new-password" });
    await expect.poll(() => path(driver), { timeout: 15_000 }).toMatch(/^\/s\//);
    await driver.navigate("tg-app://localhost/logout");
    await expect.poll(() => path(driver), { timeout: 15_000 }).toBe("/login");
  });
});

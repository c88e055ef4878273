import { describe, expect, it } from "vitest";

import { accountMessage } from "../../lib/account/messages";
import { closeAccountReady, openingSection, panelStateFromQuery, periodText, planShown, refusalWords, shownSections, stepValue, usagePercent, type SectionContext } from "./panel";

const base: SectionContext = { versionsCacheAvailable: false, deviceShelfOpen: false, mirrorAvailable: false, signedIn: false, signInPossible: true, deletedCount: 0, openedOn: null };
const ids = (ctx: Partial<SectionContext>) => shownSections({ ...base, ...ctx }).map((s) => s.id);

describe("the settings panel's sections", () => {
  it.each<[string, Partial<SectionContext>, string[]]>([
    ["signed out, no mirror", {}, ["display", "you", "account", "about"]],
    ["signed out where sign-in is not possible", { signInPossible: false }, ["display", "you", "about"]],
    ["signed out with a mirror and a device shelf open", { mirrorAvailable: true, deviceShelfOpen: true }, ["display", "device", "mirror", "you", "account", "about"]],
    ["signed in, deleted list empty", { signedIn: true }, ["display", "you", "account", "plan", "usage", "about"]],
    ["signed in, deleted list not empty", { signedIn: true, deletedCount: 2 }, ["display", "you", "account", "plan", "usage", "deleted", "about"]],
    ["signed in, opened on an empty deleted list", { signedIn: true, openedOn: "deleted" }, ["display", "you", "account", "plan", "usage", "deleted", "about"]],
    ["signed in with the versions cache and a mirror", { signedIn: true, versionsCacheAvailable: true, mirrorAvailable: true }, ["display", "device", "mirror", "you", "account", "plan", "usage", "about"]],
  ])("%s", (_name, ctx, expected) => {
    expect(ids(ctx)).toEqual(expected);
  });

  it("the location's query sets the state once and leaves the rest of the query", () => {
    expect(panelStateFromQuery("?open=delete-account")).toEqual({ state: "delete-account", rest: "" });
    expect(panelStateFromQuery("?a=1&open=markdown-mirror")).toEqual({ state: "markdown-mirror", rest: "?a=1" });
    expect(panelStateFromQuery("?open=constructor")).toBeNull();
    expect(panelStateFromQuery("")).toBeNull();
  });

  it("opens on the mirror section when it is there, else on the first; closing the account opens the account section", () => {
    const without = shownSections(base);
    const withMirror = shownSections({ ...base, mirrorAvailable: true });
    expect(openingSection("markdown-mirror", without, null)).toBe("display");
    expect(openingSection("markdown-mirror", withMirror, null)).toBe("mirror");
    expect(openingSection("delete-account", shownSections({ ...base, signedIn: true }), null)).toBe("account");
    expect(openingSection("open", without, "about")).toBe("about");
    expect(openingSection("open", without, "plan")).toBe("display");
  });
});

describe("the sections' texts and checks", () => {
  it.each([
    [7, "1 week"],
    [14, "2 weeks"],
    [365, "1 year"],
    [730, "2 years"],
    [30, "30 days"],
    [1, "1 day"],
  ])("%i days of history read %s", (days, text) => {
    expect(periodText(days)).toBe(text);
  });

  it("the plan: defaults fill what the service left out; renewals by kind; none on the free plan", () => {
    expect(planShown("free", { kind: "renews", at: 0 }, {})).toEqual({
      name: "Free",
      renewal: null,
      limits: ["1 week of version history", "1.0 GB storage", "1.0 GB monthly uploads"],
      moveAllowance: "Moving a shelf to the cloud has its own allowance of 1.0 GB a month, on both plans, before it counts toward monthly uploads.",
    });
    const at = Date.UTC(2027, 2, 5, 12);
    expect(planShown("plus", { kind: "renews", at }, { historyDays: 365 }).renewal).toBe("Renews on 5 March 2027.");
    expect(planShown("plus", { kind: "ends", at }, {}).renewal).toBe("Ends on 5 March 2027.");
    expect(planShown("plus", { kind: "failed", at }, {}).renewal).toBe("The last payment failed. Plus stays until 5 March 2027.");
    expect(planShown("plus", null, {}).limits).toEqual(["1 year of version history", "10 GB storage", "10 GB monthly uploads"]);
  });

  it("usage bars are clamped to 0..100 %", () => {
    expect(usagePercent(50, 200)).toBe(25);
    expect(usagePercent(300, 200)).toBe(100);
    expect(usagePercent(-1, 200)).toBe(0);
    expect(usagePercent(5, 0)).toBe(0);
    expect(usagePercent("5", 10)).toBe(0);
  });

  it("the account's address typed in capitals enables Delete account; the code only when asked", () => {
    const email = "ann@example.test";
    expect(closeAccountReady({ typed: " ANN@EXAMPLE.TEST ", password: "pw", code: "", codeAsked: false }, email)).toBe(true);
    expect(closeAccountReady({ typed: "ann@example.test", password: "", code: "", codeAsked: false }, email)).toBe(false);
    expect(closeAccountReady({ typed: "ann@example.tes", password: "pw", code: "", codeAsked: false }, email)).toBe(false);
    expect(closeAccountReady({ typed: email, password: "pw", code: " ", codeAsked: true }, email)).toBe(false);
    expect(closeAccountReady({ typed: email, password: "pw", code: "123456", codeAsked: true }, email)).toBe(true);
    expect(closeAccountReady({ typed: "", password: "pw", code: "", codeAsked: false }, "")).toBe(false);
  });

  it("steppers stop at 70 and 150", () => {
    const range = { min: 70, max: 150, step: 5 };
    expect(stepValue(150, 1, range)).toBe(150);
    expect(stepValue(70, -1, range)).toBe(70);
    expect(stepValue(100, 1, range)).toBe(105);
  });

  it("a refusal with neither a status nor a code is a lost connection", () => {
    expect(refusalWords({}, accountMessage)).toBe("Your account is on the server. Try again when you are online.");
    expect(refusalWords({ code: "invalid_credentials", httpStatus: 400 }, accountMessage)).toBe("That is not your current password.");
  });
});

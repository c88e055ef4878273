import { describe, expect, test } from "vitest";

import { accountMessage, firstShelfName, logoutConsequence, mailCodeDigits, providerMessage, signInMessage } from "./messages";

describe("the account screens' words", () => {
  test.each([
    ["12 3-4a56789", "123456"],
    ["abc", ""],
    ["٣12", "12"],
    ["\u0000123", "123"],
  ])("mail code %j keeps %j", (typed, kept) => expect(mailCodeDigits(typed)).toBe(kept));

  test.each([
    ["Ann", "Ann's Shelf"],
    ["James", "James' Shelf"],
    ["  JAMES ", "JAMES' Shelf"],
    ["", "My Shelf"],
    ["   ", "My Shelf"],
    [undefined, "My Shelf"],
  ])("first shelf of %j is %j", (name, shelf) => expect(firstShelfName(name)).toBe(shelf));

  test("unknown and inherited words fall back to the general message", () => {
    expect(signInMessage("constructor")).toBe(signInMessage("server"));
    expect(providerMessage("__proto__")).toBe("Signing in with Google or Apple didn’t work. Try again, or use your email and password.");
    expect(accountMessage("toString")).toBe("Couldn't reach the account service. Please try again.");
    expect(accountMessage("two_factor_expired")).toBe("This sign-in step expired or was already used. Start again with your email and password.");
  });

  test("the sign-out consequence lines", () => {
    expect(logoutConsequence(true, true, true)).toBe("Changes not yet synced and what is in Rescued are removed too, and cannot be recovered.");
    expect(logoutConsequence(true, false, false)).toBe("They download again when you sign in.");
    expect(logoutConsequence(false, false, true)).toBe("They stay on this device, hidden until you sign in again. Changes not yet synced are sent then. What is in Rescued stays too.");
  });
});

import { describe, expect, test } from "vitest";

import { CHECK_START, challengeToSend, checkFrameUrl, checkShown, hearCheck, PERSON_CHECK_SITE_KEY, resetCheck } from "./personCheck";

const HOME = "https://home.example";
const from = (data: unknown, origin = HOME, fromFrame = true) => ({ data, origin, fromFrame });

describe("the person check's messages", () => {
  test.each([
    { name: "a token from the frame is kept", msg: from({ source: "tessel-grove-challenge", type: "token", token: "t1" }), exp: { token: "t1", height: 0 } },
    { name: "a token past 4,096 characters counts as none", msg: from({ source: "tessel-grove-challenge", type: "token", token: "x".repeat(4097) }), exp: { token: "", height: 0 } },
    { name: "another origin is not heard", msg: from({ source: "tessel-grove-challenge", type: "token", token: "t" }, "https://evil.example"), exp: CHECK_START },
    { name: "another window is not heard", msg: from({ source: "tessel-grove-challenge", type: "token", token: "t" }, HOME, false), exp: CHECK_START },
    { name: "another source is not heard", msg: from({ source: "other", type: "token", token: "t" }), exp: CHECK_START },
    { name: "a height is rounded", msg: from({ source: "tessel-grove-challenge", type: "size", height: 120.6 }), exp: { token: "", height: 121 } },
    { name: "a height is kept under 600", msg: from({ source: "tessel-grove-challenge", type: "size", height: 9000 }), exp: { token: "", height: 600 } },
    { name: "a negative or odd height is 0", msg: from({ source: "tessel-grove-challenge", type: "size", height: Number.NaN }), exp: { token: "", height: 0 } },
  ])("$name", ({ msg, exp }) => expect(hearCheck(CHECK_START, msg, HOME)).toEqual(exp));

  test("reset clears the token and asks the frame; without a site key nothing is shown and the challenge is empty", () => {
    const held = hearCheck(CHECK_START, from({ source: "tessel-grove-challenge", type: "token", token: "t1" }), HOME);
    const { state, message } = resetCheck(held);
    expect(state.token).toBe("");
    expect(message).toEqual({ source: "tessel-grove-challenge", type: "reset" });
    expect(PERSON_CHECK_SITE_KEY).toBeUndefined();
    expect(checkShown(PERSON_CHECK_SITE_KEY, true)).toBe(false);
    expect(challengeToSend(held, checkShown(PERSON_CHECK_SITE_KEY, true))).toBe("");
    expect(checkFrameUrl(HOME, "tg-app://localhost")).toBe("https://home.example/challenge?parent=tg-app%3A%2F%2Flocalhost");
  });
});

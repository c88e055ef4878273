// The words of access refusals and when the signed-out toast shows again.

import { expect, test } from "vitest";
import { accessWords, signedOutShows, SIGNED_OUT_AGAIN_MS } from "./toasts";

test.each([
  ["no_grant", "You can read this, not change it."],
  ["owner_only", "Only the shelf's owner can change that."],
  ["read_only", "This shelf is shared with you to read."],
  ["anything", "You can read this, not change it."],
])("%s reads %s", (reason, words) => {
  expect(accessWords(reason)).toBe(words);
});

test("the signed-out toast shows while the session is ended, and again 15 minutes after a dismissal", () => {
  expect(signedOutShows(false, null, 0)).toBe(false);
  expect(signedOutShows(true, null, 0)).toBe(true);
  expect(signedOutShows(true, 1_000, 1_000 + SIGNED_OUT_AGAIN_MS - 1)).toBe(false);
  expect(signedOutShows(true, 1_000, 1_000 + SIGNED_OUT_AGAIN_MS)).toBe(true);
});

// The Rescued place's words: where an entry came from, a move's refusal, the sign-out line,
// and when the open shelf's words count as newly rescued.

import { describe, expect, test } from "vitest";
import { deleteQuestion, earlierWords, moveRefusalWords, placeOf, shelfMarks, signOutRescuedLine, wordsArrived } from "./words";

describe("the place's words", () => {
  test.each([
    [{ shelfName: "Work", folderPath: "A / B" }, "Work / A / B"],
    [{ shelfName: "", folderPath: "A" }, "Untitled shelf / A"],
    [{ shelfName: "  ", folderPath: "" }, "Untitled shelf"],
    [{ shelfName: "Work", folderPath: "" }, "Work"],
  ])("place of %j", (entry, words) => expect(placeOf(entry)).toBe(words));

  test.each([
    ["partly", "Only part of this was added to the folder. The rest is still in Rescued."],
    ["no_grant", "You can't add to that folder. Choose another."],
    ["read_only", "You can't add to that folder. Choose another."],
    ["owner_only", "You can't add to that folder. Choose another."],
    ["not_open", "The open shelf changed. Choose a folder again."],
    ["stale_session", "The open shelf changed. Choose a folder again."],
    ["device_full", "This device has no room left. Free some space on it, then try again."],
    ["too_large", "This is over the shelf's size limit. Save it as a file instead."],
    ["storage_full", "The shelf has no room for this. Save it as a file instead."],
    ["missing_destination", "Could not move this. It is still in Rescued."],
    ["__proto__", "Could not move this. It is still in Rescued."],
  ])("a move refused %s", (reason, words) => expect(moveRefusalWords(reason)).toBe(words));

  test("questions, counts and the sign-out line", () => {
    expect(deleteQuestion("Plan")).toBe("Delete \u201cPlan\u201d permanently?");
    expect(deleteQuestion(" ")).toBe("Delete \u201cUntitled\u201d permanently?");
    expect([earlierWords(0), earlierWords(1), earlierWords(3)]).toEqual(["", "1 earlier version", "3 earlier versions"]);
    expect(signOutRescuedLine(["Plan", "", "List"])).toBe("Rescued holds these on this device only: Plan, Untitled, List");
  });
});

describe("words arriving for the open shelf", () => {
  const S = "0ABCDEFGHJKMN";
  const e = (item: string, at: number, earlier = 0, shelf = S) => ({ id: "a." + shelf + "." + item, at, earlier });
  test("a new entry or one that gained words counts; other shelves and unchanged entries do not", () => {
    const before = shelfMarks([e("N1", 1), e("N2", 1, 0, "1OTHER0000000")], S);
    expect(wordsArrived(before, shelfMarks([e("N1", 1), e("N2", 5, 0, "1OTHER0000000")], S))).toBe(false);
    expect(wordsArrived(before, shelfMarks([e("N1", 1), e("N3", 2)], S))).toBe(true);
    expect(wordsArrived(before, shelfMarks([e("N1", 2, 1)], S))).toBe(true);
    expect(wordsArrived(before, shelfMarks([], S))).toBe(false);
  });
});

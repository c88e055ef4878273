import { describe, expect, test } from "vitest";
import { makePreview } from "../../shared/src/text";
import { utf8Bytes } from "../../shared/src/utf8";
import { fileStorageCost, noteStorageCost, recordStorageCost } from "./storageCost";

describe("storage estimates", () => {
  test("a note of 10,000 ASCII characters titled \"ab\" with no properties", () => {
    const body = "word ".repeat(2_000);
    const preview = utf8Bytes(JSON.stringify(makePreview(body)));
    const notes = 2 * 4 + 2 + (10_000 + 256) + preview + 640;
    expect(noteStorageCost("ab", undefined, body)).toEqual({ notes, history: notes + 1_024 });
  });

  test("a small body counts as its JSON; UTF-8 bytes, not characters", () => {
    const body = "caf\u00e9 \u{1F642}\n";
    const bodyPart = utf8Bytes(JSON.stringify(body)) + utf8Bytes(JSON.stringify(makePreview(body)));
    expect(noteStorageCost("t", { a: 1 }, body).notes).toBe(2 * 3 + 7 + bodyPart + 640);
  });

  test("a record and a file", () => {
    const r = utf8Bytes(JSON.stringify({ name: "x" })) + 640;
    expect(recordStorageCost({ name: "x" })).toEqual({ notes: r, history: 2 * r + 1_024 });
    const file = fileStorageCost("report.pdf");
    expect(file.notes).toBeGreaterThan(300 + 640);
    expect(file.history).toBe(2 * file.notes + 1_024);
  });
});

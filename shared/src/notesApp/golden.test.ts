import { describe, expect, it } from "vitest";
import { goldenDigests } from "./golden.test-support";
import golden from "./notesAgreement.golden.json";

describe("notes agreement golden table", () => {
  it("every fixed case lands as its recorded digest says", async () => {
    expect(await goldenDigests()).toEqual(golden);
  });
});

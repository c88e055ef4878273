import { describe, expect, it } from "vitest";

import { formatBytes } from "./byteSize";

describe("byte sizes as people read them", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "2 KB"],
    [1024 * 1023, "1023 KB"],
    [1024 * 1024 - 1, "1.0 MB"],
    [1.5 * 1024 * 1024, "1.5 MB"],
    [9.96 * 1024 * 1024, "10 MB"],
    [12 * 1024 * 1024, "12 MB"],
    [1023.6 * 1024 * 1024, "1.0 GB"],
    [262_144_000, "250 MB"],
    [1_073_741_824, "1.0 GB"],
    [10_737_418_240, "10 GB"],
    [-5, "0 B"],
    [Number.NaN, "0 B"],
  ])("%s bytes → %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

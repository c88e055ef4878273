import { mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { loadBundled } from "./bundled.test-support";

describe("a module loaded bundled", () => {
  let source: string | undefined;
  afterEach(() => {
    if (source !== undefined) rmSync(source, { recursive: true, force: true });
  });

  it("answers its exports and leaves no bundle folder behind", () => {
    source = mkdtempSync(join(tmpdir(), "tg-bundled-source-"));
    const entry = join(source, "subject.ts");
    writeFileSync(entry, "export const twice = (n: number): number => n * 2;\n");
    const bundles = (): string[] => readdirSync(tmpdir()).filter((name) => name.startsWith("tg-bench-"));
    const before = bundles();
    expect(loadBundled<{ twice: (n: number) => number }>(entry).twice(21)).toBe(42);
    expect(bundles().filter((name) => !before.includes(name))).toEqual([]);
  });
});

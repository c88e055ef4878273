// Checks the real-window tests share: axe-core's serious and critical findings, and a wait for
// the page's faces so a screenshot shows its own type.

import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { createRequire } from "node:module";

import { expect } from "vitest";

import type { Driver } from "./driver";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

export interface AxeFinding {
  id: string;
  impact: string;
  nodes: number;
  /// The first few offending elements, so a failure says where to look.
  targets: string[];
}

/// The serious and critical violations axe-core finds in the whole document.
export async function axe(driver: Driver): Promise<AxeFinding[]> {
  const results = await driver.executeAsync<AxeFinding[]>(
    `${axeSource}
     const done = arguments[arguments.length - 1];
     axe.run(document, { resultTypes: ["violations"] }).then(
       (r) => done(r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.length, targets: v.nodes.slice(0, 3).map((n) => String(n.target)) }))),
       (e) => done([{ id: "axe failed: " + e, impact: "critical", nodes: 0, targets: [] }]));`,
  );
  return results.filter((violation) => violation.impact === "serious" || violation.impact === "critical");
}

/// Waits until `face` is loaded and every face the page asked for is ready.
export async function fontsLoaded(driver: Driver, face = "600 13px 'IBM Plex Sans'"): Promise<void> {
  await driver.executeAsync(
    `const done = arguments[arguments.length - 1];
     document.fonts.load(arguments[0]).then(() => document.fonts.ready).then(() => done(null), () => done(null));`,
    face,
  );
}

/// Waits until what the page wrote to local storage is on disk: a fresh mark written after it
/// is found in the stored files (the store writes in order), so a restart finds the state.
export async function storedToDisk(driver: Driver, home: string): Promise<void> {
  const mark = `stored-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
  await driver.execute("localStorage.setItem('tg-test:stored', arguments[0]); return null", mark);
  const needles = [Buffer.from(mark, "utf16le"), Buffer.from(mark, "utf8")];
  const files = (dir: string): string[] =>
    readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? files(join(dir, e.name)) : e.isFile() ? [join(dir, e.name)] : []));
  await expect
    .poll(
      () =>
        files(home)
          .filter((f) => /local ?storage/i.test(f) && statSync(f).size < 64 * 1024 * 1024)
          .some((f) => {
            const bytes = readFileSync(f);
            return needles.some((n) => bytes.includes(n));
          }),
      { timeout: 60_000 },
    )
    .toBe(true);
}

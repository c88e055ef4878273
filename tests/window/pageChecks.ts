// Checks the real-window tests share: axe-core's serious and critical findings, and a wait for
// the page's faces so a screenshot shows its own type.

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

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

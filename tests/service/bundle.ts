// Bundles the double's process form for a test run: build/tests/service-double.mjs.

import { build } from "esbuild";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
export const SERVICE_DOUBLE_BUNDLE = join(root, "build", "tests", "service-double.mjs");

let built: Promise<string> | undefined;

export function bundleServiceDouble(): Promise<string> {
  built ??= build({
    entryPoints: [join(root, "tests", "service", "main.ts")],
    outfile: SERVICE_DOUBLE_BUNDLE,
    bundle: true,
    platform: "node",
    format: "esm",
    target: "node20",
    // The socket library stays a package of its own: bundled into an ES module, its requires of
    // Node's built-ins would fail.
    external: ["ws"],
    logLevel: "error",
  }).then(() => SERVICE_DOUBLE_BUNDLE);
  return built;
}

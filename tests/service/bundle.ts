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
    logLevel: "error",
  }).then(() => SERVICE_DOUBLE_BUNDLE);
  return built;
}

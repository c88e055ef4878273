// Loads a module as the page and the helper host run it: bundled by esbuild into one script and
// required by Node, outside Vitest's module transform (whose per-import indirection made hot
// cross-module calls several times slower than a bundle and would measure the harness).

import { buildSync } from "esbuild";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";

export function loadBundled<T>(entry: string): T {
  const out = buildSync({ entryPoints: [entry], bundle: true, write: false, platform: "node", format: "cjs", target: "node20" });
  const folder = mkdtempSync(join(tmpdir(), "tg-bench-"));
  const file = join(folder, "bundle.cjs");
  try {
    writeFileSync(file, out.outputFiles[0]?.text ?? "");
    // The bundle is one file, read whole by require: the folder is not needed after it.
    return createRequire(import.meta.url)(file) as T;
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

// Builds the editor test page into a folder, for the test build to serve under /probe/pages/.

import { copyFileSync, mkdirSync } from "node:fs";
import { join, resolve } from "node:path";

import { build } from "esbuild";

export async function buildEditorPage(out: string): Promise<string> {
  const here = resolve("tests/window/editorPage");
  mkdirSync(out, { recursive: true });
  await build({
    entryPoints: { editor: join(here, "main.ts") },
    outdir: out,
    bundle: true,
    format: "iife",
    target: ["es2022", "safari16"],
    minify: true,
    legalComments: "none",
    logLevel: "warning",
    assetNames: "[name]-[hash]",
    loader: { ".md": "text", ".woff2": "file", ".woff": "file", ".ttf": "file" },
    define: { "process.env.NODE_ENV": '"production"' },
  });
  copyFileSync(join(here, "editor.html"), join(out, "editor.html"));
  return out;
}

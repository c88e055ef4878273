// Builds the pages of this build into a folder: the HTML pages of src/ as they are, and their
// scripts and style sheets bundled into /assets/.
//   node build_pages.mjs --src <src folder> --out <folder>

import { copyFileSync, mkdirSync, rmSync } from "node:fs";
import { join, resolve } from "node:path";

import { build } from "esbuild";

function argument(name: string): string {
  const at = process.argv.indexOf(name);
  const value = at >= 0 ? process.argv[at + 1] : undefined;
  if (!value) throw new Error(`missing ${name}`);
  return value;
}

const pages = ["index.html", "tray.html"];
const entries = { main: "main.ts", tray: "tray/main.ts" };

async function main(): Promise<void> {
  const src = resolve(argument("--src"));
  const out = resolve(argument("--out"));
  rmSync(out, { recursive: true, force: true });
  mkdirSync(join(out, "assets"), { recursive: true });
  for (const page of pages) copyFileSync(join(src, page), join(out, page));
  await build({
    entryPoints: Object.fromEntries(Object.entries(entries).map(([name, file]) => [name, join(src, file)])),
    outdir: join(out, "assets"),
    bundle: true,
    format: "esm",
    target: "es2022",
    minify: true,
    legalComments: "none",
    logLevel: "warning",
  });
}

main().catch((error: unknown) => {
  console.error(`pages: ${error instanceof Error ? error.message : String(error)}`);
  process.exit(1);
});

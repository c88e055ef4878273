// Build step: node app_context.mjs --config <config.json> --pages <built page folder>
//   --out <folder> [--debug]
// Writes app_context_data.cpp, app_assets.bin and app_assets.S into the out folder, each
// only when its text changed, so that the compiler does not rebuild what is the same.

import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";

import { resolveAcl } from "./acl";
import { buildAssetTable } from "./assets";
import { checkConfig } from "./config";
import { emitAssembly, emitCpp } from "./emit";
import { decodePng } from "./png";

function argument(name: string): string {
  const at = process.argv.indexOf(name);
  const value = at >= 0 ? process.argv[at + 1] : undefined;
  if (!value) throw new Error(`missing ${name}`);
  return value;
}

function writeIfChanged(path: string, contents: string | Buffer): void {
  if (existsSync(path) && readFileSync(path).equals(Buffer.from(contents))) return;
  writeFileSync(path, contents);
}

function main(): void {
  const configPath = resolve(argument("--config"));
  const pages = resolve(argument("--pages"));
  const out = resolve(argument("--out"));
  const debugBuild = process.argv.includes("--debug");
  const config = checkConfig(JSON.parse(readFileSync(configPath, "utf8")));
  const acl = resolveAcl(config);
  const assets = buildAssetTable(pages);
  const icon = config.windowIcon ? decodePng(readFileSync(join(dirname(configPath), config.windowIcon))) : undefined;
  const { source, blob } = emitCpp(config, debugBuild, acl, assets, icon);
  mkdirSync(out, { recursive: true });
  const blobPath = join(out, "app_assets.bin");
  writeIfChanged(blobPath, blob);
  writeIfChanged(join(out, "app_assets.S"), emitAssembly(blobPath));
  writeIfChanged(join(out, "app_context_data.cpp"), source);
}

try {
  main();
} catch (error) {
  console.error(`app context: ${error instanceof Error ? error.message : String(error)}`);
  process.exit(1);
}

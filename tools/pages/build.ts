// Builds the pages into a folder:
//   node build_pages.mjs --src <src folder> --out <folder>
// - /assets/: the main and tray scripts as ES modules with their lazily loaded chunks split
//   out, one style sheet per page, and the font files (woff2 only);
// - /theme-boot.js: the classic script that sets the stored look before the first paint;
// - /index.html from its template, with the policy from the host table, the main script, the
//   module preload of the chunk the main and tray pages share, the interface face's preload
//   and the style sheet; /tray.html as it is.

import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join, relative, resolve } from "node:path";

import { build, type Metafile, type Plugin } from "esbuild";

import { pagePolicy, type PolicyOrigins } from "./policy";

function argument(name: string): string {
  const at = process.argv.indexOf(name);
  const value = at >= 0 ? process.argv[at + 1] : undefined;
  if (!value) throw new Error(`missing ${name}`);
  return value;
}

// The font packages list a woff fallback beside every woff2 file; WebKitGTK reads woff2, so
// the fallbacks would only add weight to the program.
const woff2Only: Plugin = {
  name: "woff2-only",
  setup(build) {
    build.onLoad({ filter: /[\\/]@fontsource(-variable)?[\\/].*\.css$/ }, (args) => ({
      contents: readFileSync(args.path, "utf8").replace(/,\s*url\([^)]*\.woff\)\s*format\('woff'\)/g, ""),
      loader: "css",
    }));
    // KaTeX lists woff and TrueType fallbacks after each woff2 file.
    build.onLoad({ filter: /[\\/]katex[\\/]dist[\\/]katex(\.min)?\.css$/ }, (args) => ({
      contents: readFileSync(args.path, "utf8").replace(/,\s*url\([^)]*\.(woff|ttf)\)\s*format\(["'](woff|truetype)["']\)/g, ""),
      loader: "css",
    }));
  },
};

function git(args: string[], cwd: string): string | undefined {
  try {
    return execFileSync("git", args, { cwd, encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim() || undefined;
  } catch {
    return undefined;
  }
}

function pageVersion(root: string): { version: string; commit: string | undefined } {
  const pkg = JSON.parse(readFileSync(join(root, "package.json"), "utf8")) as { version: string };
  const [major = "0", minor = "0", patch = "0"] = pkg.version.split(".");
  const count = git(["rev-list", "--count", "HEAD"], root);
  return { version: `${major}.${minor}.${count ?? patch}`, commit: git(["rev-parse", "--short", "HEAD"], root) };
}

function hostOrigins(root: string): PolicyOrigins {
  const table = JSON.parse(readFileSync(join(root, "shared/src/hosts/hosts.json"), "utf8")) as Record<string, string>;
  const uploads = JSON.parse(readFileSync(join(root, "shared/src/hosts/uploads.json"), "utf8")) as string[];
  const https = (key: string) => `https://${String(table[key]).toLowerCase()}`;
  return { api: https("api"), ws: `wss://${String(table.ws).toLowerCase()}`, files: https("files"), uploads, site: https("home") };
}

function outputOf(metafile: Metafile, entry: string): [string, Metafile["outputs"][string]] {
  for (const [file, output] of Object.entries(metafile.outputs)) {
    if (output.entryPoint && resolve(output.entryPoint) === resolve(entry)) return [file, output];
  }
  throw new Error(`no output for ${entry}`);
}

function statics(metafile: Metafile, file: string): Set<string> {
  const seen = new Set<string>();
  const walk = (at: string) => {
    for (const item of metafile.outputs[at]?.imports ?? []) {
      if (item.kind !== "import-statement" || seen.has(item.path)) continue;
      seen.add(item.path);
      walk(item.path);
    }
  };
  walk(file);
  return seen;
}

async function main(): Promise<void> {
  const src = resolve(argument("--src"));
  const out = resolve(argument("--out"));
  const root = resolve(src, "..");
  rmSync(out, { recursive: true, force: true });
  mkdirSync(join(out, "assets"), { recursive: true });
  const { version, commit } = pageVersion(root);
  const mainEntry = join(src, "main.tsx");
  const trayEntry = join(src, "tray/main.ts");

  const pages = await build({
    entryPoints: { main: mainEntry, tray: trayEntry },
    outdir: join(out, "assets"),
    bundle: true,
    splitting: true,
    format: "esm",
    target: ["es2022", "safari16"],
    jsx: "automatic",
    minify: true,
    legalComments: "none",
    logLevel: "warning",
    metafile: true,
    entryNames: "[name]",
    chunkNames: "chunks/[name]-[hash]",
    assetNames: "fonts/[name]-[hash]",
    loader: { ".woff2": "file" },
    define: {
      "process.env.NODE_ENV": '"production"',
      __TG_PAGE_VERSION__: JSON.stringify(version),
      __TG_PAGE_COMMIT__: JSON.stringify(commit ?? ""),
    },
    plugins: [woff2Only],
    absWorkingDir: root,
  });
  await build({
    entryPoints: [join(src, "themeBoot.ts")],
    outfile: join(out, "theme-boot.js"),
    bundle: true,
    format: "iife",
    target: ["es2020", "safari15"],
    minify: true,
    legalComments: "none",
    logLevel: "warning",
    absWorkingDir: root,
  });

  const metafile = pages.metafile;
  const url = (file: string) => `/${relative(out, resolve(root, file)).split("\\").join("/")}`;
  const [mainFile, mainOutput] = outputOf(metafile, mainEntry);
  const [trayFile] = outputOf(metafile, trayEntry);
  const trayImports = statics(metafile, trayFile);
  const shared = Array.from(statics(metafile, mainFile)).filter((file) => trayImports.has(file));
  const mainStyle = mainOutput.cssBundle;
  if (!mainStyle) throw new Error("the main script has no style sheet");
  // Only the entries' style sheets are linked: a sheet of a chunk fetched on demand would never
  // be loaded, and its page would show unstyled.
  const [, trayOutput] = outputOf(metafile, trayEntry);
  const unlinked = Object.keys(metafile.outputs).filter((file) => file.endsWith(".css") && file !== mainStyle && file !== trayOutput.cssBundle);
  if (unlinked.length > 0) throw new Error(`a chunk fetched on demand has a style sheet of its own, which nothing links (${unlinked.join(", ")}): import its CSS from a module of the first script`);
  const interfaceFace = Object.keys(metafile.outputs).find((file) => /ibm-plex-sans-latin-400-normal-[^/]*\.woff2$/.test(file));
  if (!interfaceFace) throw new Error("the interface face is missing from the built fonts");

  const preloads = [
    ...shared.map((file) => `    <link rel="modulepreload" href="${url(file)}" />`),
    `    <link rel="preload" as="font" type="font/woff2" href="${url(interfaceFace)}" crossorigin />`,
  ].join("\n");
  const index = readFileSync(join(src, "index.html"), "utf8")
    .replace("%POLICY%", pagePolicy(hostOrigins(root)))
    .replace("%MAIN_SCRIPT%", url(mainFile))
    .replace("%PRELOADS%", preloads)
    .replace("%MAIN_STYLE%", url(mainStyle));
  if (/%[A-Z_]+%/.test(index)) throw new Error("index.html has a placeholder left");
  writeFileSync(join(out, "index.html"), index);
  copyFileSync(join(src, "tray.html"), join(out, "tray.html"));
}

main().catch((error: unknown) => {
  console.error(`pages: ${error instanceof Error ? error.message : String(error)}`);
  process.exit(1);
});

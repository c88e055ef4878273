// Writes the engine wire's preset dictionary, as the engine's own module makes it, to a file
// the native build embeds: the helper inflates wire answers from these same bytes.
// Usage: node tools/wireDictionary.mjs <esbuild> <wire.ts> <out>
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";

const [esbuild, entry, out] = process.argv.slice(2);
const code = execFileSync(esbuild, [entry, "--bundle", "--format=esm", "--platform=neutral", "--log-level=warning"], { encoding: "utf8" });
const wire = await import(`data:text/javascript;base64,${Buffer.from(code, "utf8").toString("base64")}`);
writeFileSync(out, Buffer.from(wire.WIRE_DICTIONARY, "latin1"));

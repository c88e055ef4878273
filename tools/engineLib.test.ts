// The engine's code must run in the helper host's V8 10.2 as well as in WebKitGTK 2.50: what the
// older engine lacks must fail the type check and the lint, not a run inside the host.
import path from "node:path";
import { ESLint } from "eslint";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const root = path.resolve(import.meta.dirname, "..");

// Each snippet becomes a module of its own; `refused` says whether the older engine lacks it.
const cases: Array<{ name: string; code: string; refused: boolean }> = [
  { name: "toSorted", code: "export const v = [3, 1, 2].toSorted();", refused: true },
  { name: "toReversed", code: "export const v = [1, 2].toReversed();", refused: true },
  { name: "toSpliced", code: "export const v = [1, 2].toSpliced(0, 1);", refused: true },
  { name: "with", code: "export const v = [1, 2].with(0, 3);", refused: true },
  { name: "isWellFormed", code: 'export const v = "x".isWellFormed();', refused: true },
  { name: "regex v flag", code: "export const v = /[\\p{L}--\\p{N}]/v;", refused: true },
  { name: "Object.groupBy", code: "export const v = Object.groupBy([1], (x: number) => String(x));", refused: true },
  { name: "Promise.withResolvers", code: "export const v = Promise.withResolvers<number>();", refused: true },
  { name: "findLast", code: "export const v = [1, 2].findLast((x) => x < 2);", refused: false },
  { name: "findLastIndex", code: "export const v = [1, 2].findLastIndex((x) => x < 2);", refused: false },
  { name: "at", code: "export const v = [1, 2].at(-1);", refused: false },
  { name: "Object.hasOwn", code: 'export const v = Object.hasOwn({}, "x");', refused: false },
  { name: "error cause", code: 'export const v = new Error("x", { cause: 1 });', refused: false },
];

const probePath = (i: number) => path.join(root, "shared", "src", `__engine_probe_${i}.ts`);

function typeErrors(): Map<string, string[]> {
  const read = ts.readConfigFile(path.join(root, "tsconfig.json"), (file) => ts.sys.readFile(file));
  const config = ts.parseJsonConfigFileContent(read.config, ts.sys, root);
  const probes = new Map(cases.map((c, i) => [probePath(i), c.code]));
  const host = ts.createCompilerHost(config.options);
  const getSourceFile = host.getSourceFile.bind(host);
  host.getSourceFile = (file, language, ...rest) => {
    const code = probes.get(path.resolve(file));
    return code !== undefined ? ts.createSourceFile(file, code, language) : getSourceFile(file, language, ...rest);
  };
  const fileExists = host.fileExists.bind(host);
  host.fileExists = (file) => probes.has(path.resolve(file)) || fileExists(file);
  const lib = path.join(root, "shared", "src", "engineLib.d.ts");
  const program = ts.createProgram([...probes.keys(), lib], config.options, host);
  const errors = new Map<string, string[]>();
  for (const d of ts.getPreEmitDiagnostics(program)) {
    const file = d.file ? path.resolve(d.file.fileName) : "";
    errors.set(file, [...(errors.get(file) ?? []), ts.flattenDiagnosticMessageText(d.messageText, "\n")]);
  }
  return errors;
}

describe("what the helper host's engine lacks", () => {
  it("fails the type check, and only that", () => {
    const errors = typeErrors();
    expect(errors.get(""), "global errors").toBeUndefined();
    for (const [i, c] of cases.entries()) {
      const found = errors.get(probePath(i)) ?? [];
      expect(found.length > 0, `${c.name}: ${found.join("; ")}`).toBe(c.refused);
    }
  }, 60_000);

  it("fails the lint, and only that", async () => {
    const eslint = new ESLint({ cwd: root });
    for (const [i, c] of cases.entries()) {
      const [result] = await eslint.lintText(c.code, { filePath: probePath(i) });
      const messages = result!.messages.map((m) => m.message);
      expect(messages.length > 0, `${c.name}: ${messages.join("; ")}`).toBe(c.refused);
    }
  }, 60_000);
});

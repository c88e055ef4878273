// One table of disk steps and the answers the pass relies on, run against any shell: the disk
// twin in Node, and the real mirror shell where a test has one. Each case starts from a fresh,
// empty shelf folder, lays out its entries with plain file-system calls, scans for their ids and
// runs one step.

import * as fs from "node:fs";
import * as path from "node:path";
import { parseExecuteAnswer, parseScanAnswer, type DiskOp, type ExecuteAnswer, type ShellPort, type Snapshot } from "./shellPort";

/** A fresh shelf folder for one case: the port, the folder's name for the port, its path on disk. */
export interface StepStage {
  port: ShellPort;
  folder: string;
  dir: string;
}

export interface StepCase {
  name: string;
  /** Entries to lay out: a path ending "/" is a directory, else a file with those words. */
  given: Record<string, string>;
  /** The step, given the ids of the entries by path. */
  op: (id: (p: string) => string) => DiskOp;
  /** The answer's status and refusal word, and whether it names a new file or a displaced one. */
  answer: { status: "done" | "refused"; reason?: string; file?: "same" | "new"; dir?: boolean; displaced?: "matches" };
  /** The folder afterwards (paths, directories with "/"), when it matters. */
  after?: string[];
}

const at = (parent: string, name: string) => ({ parent, name });

export const STEP_CASES: StepCase[] = [
  { name: "mkdir", given: {}, op: () => ({ kind: "mkdir", folder: "F", at: at("@root", "New") }), answer: { status: "done", dir: true }, after: ["New/"] },
  { name: "mkdir where an entry stands", given: { "New/": "" }, op: () => ({ kind: "mkdir", folder: "F", at: at("@root", "New") }), answer: { status: "refused", reason: "exists" } },
  { name: "mkdir in the trash made on demand", given: {}, op: () => ({ kind: "mkdir", folder: "F", at: at("@trash", "Old") }), answer: { status: "done", dir: true }, after: [".trash/", ".trash/Old/"] },
  { name: "a name with a separator", given: {}, op: () => ({ kind: "create", note: "n", at: at("@root", "a/b.md"), text: "x" }), answer: { status: "refused", reason: "invalid_name" } },
  { name: "create", given: { "D/": "" }, op: (id) => ({ kind: "create", note: "n", at: at(id("D/"), "a.md"), text: "words" }), answer: { status: "done", file: "new" }, after: ["D/", "D/a.md"] },
  { name: "create where a file stands", given: { "a.md": "x" }, op: () => ({ kind: "create", note: "n", at: at("@root", "a.md"), text: "y" }), answer: { status: "refused", reason: "exists" } },
  { name: "write over what was expected: a new file, the old one moved aside", given: { "a.md": "old" }, op: (id) => ({ kind: "write", note: "n", file: id("a.md"), at: at("@root", "a.md"), expect: "old", text: "new" }), answer: { status: "done", file: "new", displaced: "matches" }, after: ["a.md"] },
  { name: "write over words changed since", given: { "a.md": "changed" }, op: (id) => ({ kind: "write", note: "n", file: id("a.md"), at: at("@root", "a.md"), expect: "old", text: "new" }), answer: { status: "refused", reason: "changed" }, after: ["a.md"] },
  { name: "write where another entry stands", given: { "a.md": "old", "b.md": "old" }, op: (id) => ({ kind: "write", note: "n", file: id("b.md"), at: at("@root", "a.md"), expect: "old", text: "new" }), answer: { status: "refused", reason: "moved" } },
  { name: "move", given: { "a.md": "w", "D/": "" }, op: (id) => ({ kind: "move", note: "n", file: id("a.md"), from: at("@root", "a.md"), to: at(id("D/"), "b.md"), expect: "w" }), answer: { status: "done", file: "same" }, after: ["D/", "D/b.md"] },
  { name: "move onto a file", given: { "a.md": "w", "b.md": "v" }, op: (id) => ({ kind: "move", note: "n", file: id("a.md"), from: at("@root", "a.md"), to: at("@root", "b.md"), expect: "w" }), answer: { status: "refused", reason: "exists" } },
  { name: "move into a directory that is gone", given: { "a.md": "w" }, op: (id) => ({ kind: "move", note: "n", file: id("a.md"), from: at("@root", "a.md"), to: at("0".repeat(32), "b.md"), expect: "w" }), answer: { status: "refused", reason: "no_parent" } },
  { name: "remove: into the staging folder", given: { "a.md": "w" }, op: (id) => ({ kind: "remove", note: "n", file: id("a.md"), at: at("@root", "a.md"), expect: "w", forget: true }), answer: { status: "done", displaced: "matches" }, after: [] },
  { name: "remove of changed words", given: { "a.md": "v" }, op: (id) => ({ kind: "remove", note: "n", file: id("a.md"), at: at("@root", "a.md"), expect: "w", forget: true }), answer: { status: "refused", reason: "changed" }, after: ["a.md"] },
  { name: "rmdir of a directory holding entries", given: { "D/": "", "D/a.md": "w" }, op: (id) => ({ kind: "rmdir", folder: "F", dir: id("D/"), at: at("@root", "D"), forget: true }), answer: { status: "refused", reason: "not_empty" } },
  { name: "rmdir", given: { "D/": "" }, op: (id) => ({ kind: "rmdir", folder: "F", dir: id("D/"), at: at("@root", "D"), forget: true }), answer: { status: "done" }, after: [] },
  { name: "movedir into itself", given: { "D/": "", "D/E/": "" }, op: (id) => ({ kind: "movedir", folder: "F", dir: id("D/"), from: at("@root", "D"), to: at(id("D/E/"), "D") }), answer: { status: "refused", reason: "outside" } },
  { name: "movedir, a change of letter case", given: { "D/": "" }, op: (id) => ({ kind: "movedir", folder: "F", dir: id("D/"), from: at("@root", "D"), to: at("@root", "d") }), answer: { status: "done", dir: true }, after: ["d/"] },
];

function listing(dir: string): string[] {
  const out: string[] = [];
  const walk = (d: string, prefix: string): void => {
    for (const ent of fs.readdirSync(d, { withFileTypes: true })) {
      out.push(prefix + ent.name + (ent.isDirectory() ? "/" : ""));
      if (ent.isDirectory()) walk(path.join(d, ent.name), prefix + ent.name + "/");
    }
  };
  walk(dir, "");
  return out.sort();
}

/** Runs one case on a fresh stage; answers what differs from the table (empty when it holds). */
export async function runStepCase(stage: StepStage, c: StepCase): Promise<string[]> {
  for (const [p, words] of Object.entries(c.given)) {
    if (p.endsWith("/")) fs.mkdirSync(path.join(stage.dir, p), { recursive: true });
    else fs.writeFileSync(path.join(stage.dir, p), words);
  }
  const scan = parseScanAnswer(await stage.port.scan(stage.folder));
  if (scan.status !== "quiet") return ["the scan was " + scan.status];
  const snap: Snapshot = scan.snapshot;
  const pathOf = (parent: string, name: string): string => {
    if (parent === "@root") return name;
    if (parent === "@trash") return ".trash/" + name;
    const d = snap.dirs[parent];
    return d === undefined ? name : pathOf(d.parent, d.name) + "/" + name;
  };
  const ids = new Map<string, string>();
  for (const [id, d] of Object.entries(snap.dirs)) ids.set(pathOf(d.parent, d.name) + "/", id);
  for (const [id, f] of Object.entries(snap.files)) ids.set(pathOf(f.parent, f.name), id);
  const op = c.op((p) => ids.get(p) ?? "f".repeat(32));
  const answer: ExecuteAnswer = parseExecuteAnswer(await stage.port.execute(stage.folder, JSON.stringify(op)));
  const wrong: string[] = [];
  if (answer.status !== c.answer.status) wrong.push("status " + answer.status + (answer.status === "refused" ? " " + answer.reason : ""));
  if (answer.status === "refused" && c.answer.reason !== undefined && answer.reason !== c.answer.reason) wrong.push("reason " + answer.reason);
  if (answer.status === "done") {
    const given = "file" in op ? op.file : undefined;
    if (c.answer.file === "same" && answer.file !== given) wrong.push("another file id");
    if (c.answer.file === "new" && (answer.file === undefined || answer.file === given)) wrong.push("no new file id");
    if (c.answer.dir === true && answer.dir === undefined) wrong.push("no directory id");
  }
  if (c.answer.displaced === "matches" && answer.displaced?.matches !== true) wrong.push("nothing displaced that matches");
  if (c.after !== undefined) {
    const now = listing(stage.dir);
    if (JSON.stringify(now) !== JSON.stringify(c.after)) wrong.push("folder " + JSON.stringify(now));
  }
  return wrong;
}

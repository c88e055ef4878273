// The page's side of `mirror_loop_bench`: the real mirror pass over a real device engine running
// the notes app (memory device, shelf cache, local commit), its shell calls sent as lines on
// stdout to the benchmark, which answers each from the native mirror shell on stdin. Run by the
// benchmark only (bundled for node at build time).
//
// Lines in:  {"do":"setup","shelf":"Big","folders":200,"notes":10000,"pictures":500,...}
//            {"do":"pass","shelf":"Big"}   {"do":"heap","shelf":"Big"}   {"do":"quit"}
// Lines out: {"call":"scan",...} for each shell call (answered by one line: "R" + raw JSON text,
//            "J" + JSON value or "E" + error text), then {"done":...} for the command.
//
// The page's share of a pass is its time less the time spent waiting on shell calls; the road's
// share is what the benchmark counts between a call's line and its answer, less the shell's own.

import { performance } from "node:perf_hooks";
import { MIRROR_BASE_STORE, readBase } from "../../src/lib/mirror/loop/base";
import { MirrorRig } from "../../src/lib/mirror/loop/mirrorRig.test-support";
import { runMirrorPass, type PassResult } from "../../src/lib/mirror/loop/pass";
import type { ShellPort } from "../../src/lib/mirror/loop/shellPort";
import type { SubmittedMutation } from "../../src/lib/localCommit/types";

// ---- lines ------------------------------------------------------------------------------

const waiting: ((line: string) => void)[] = [];
const queued: string[] = [];
// A line's pieces so far: only each new piece is searched for the line's end.
let pieces: string[] = [];
process.stdin.setEncoding("utf8");
process.stdin.on("data", (chunk: string) => {
  let from = 0;
  for (let at = chunk.indexOf("\n"); at >= 0; at = chunk.indexOf("\n", from)) {
    pieces.push(chunk.slice(from, at));
    const line = pieces.join("");
    pieces = [];
    from = at + 1;
    const take = waiting.shift();
    if (take !== undefined) take(line);
    else queued.push(line);
  }
  if (from < chunk.length) pieces.push(chunk.slice(from));
});
process.stdin.on("end", () => process.exit(0));

function nextLine(): Promise<string> {
  const line = queued.shift();
  if (line !== undefined) return Promise.resolve(line);
  return new Promise((done) => waiting.push(done));
}

function send(value: unknown): void {
  process.stdout.write(JSON.stringify(value) + "\n");
}

// ---- the shell, over the benchmark ------------------------------------------------------

let waited = 0;

async function call(name: string, args: Record<string, unknown>): Promise<unknown> {
  const from = performance.now();
  send({ call: name, ...args });
  const line = await nextLine();
  waited += performance.now() - from;
  const kind = line[0];
  const rest = line.slice(1);
  if (kind === "R") return rest;
  if (kind === "J") return JSON.parse(rest) as unknown;
  throw new Error(rest);
}

const port: ShellPort = {
  scan: (folder, root, known) => call("scan", { folder, root: root ?? null, known: known ?? null }) as Promise<string>,
  execute: (folder, op) => call("execute", { folder, op }) as Promise<string>,
  hints: () => call("hints", {}),
  staging: (folder) => call("staging", { folder }),
  take: (folder, file, sha256) => call("take", { folder, file, sha256 }),
  takeStaged: (folder, name, sha256) => call("takeStaged", { folder, name, sha256 }),
  clean: (folder, name, ingested) => call("clean", { folder, name, ingested }),
  restore: (folder, name, to) => call("restore", { folder, name, to }),
  settle: (folder, lock, unlock) => call("settle", { folder, lock: [...lock], unlock: [...unlock] }),
  confirm: (folder, file, sha256) => call("confirm", { folder, file, sha256 }),
  keep: (folder, ids) => call("keep", { folder, ids: [...ids] }),
};

// ---- the shelves ------------------------------------------------------------------------

interface Setup {
  shelf: string;
  folders: number;
  notes: number;
  /** Pictures as [sha256, size] already in the stored files, named by the benchmark. */
  pictures: [string, number][];
}

const rigs = new Map<string, MirrorRig>();

/** The words of note n: 1 KiB to 8 KiB, spread evenly, in short lines. */
function wordsOf(n: number): string {
  const bytes = 1024 + ((n * 7919) % (7 * 1024 + 1));
  const line = `Line of note ${n} with a few words in it and a [[link]].\n`;
  return line.repeat(Math.ceil(bytes / line.length)).slice(0, bytes - 1) + "\n";
}

async function commitAll(rig: MirrorRig, mutations: SubmittedMutation[]): Promise<void> {
  for (let at = 0; at < mutations.length; at += 500) {
    const result = await rig.commit(mutations.slice(at, at + 500));
    if (result.refused.length > 0 || (result.rowRefused ?? []).length > 0) throw new Error("the shelf refused the benchmark's records: " + JSON.stringify(result.refused.length > 0 ? result.refused : result.rowRefused).slice(0, 300));
  }
}

async function setup(s: Setup): Promise<unknown> {
  const rig = await MirrorRig.open();
  rigs.set(s.shelf, rig);
  const folderIds: string[] = [];
  const mutations: SubmittedMutation[] = [];
  for (let f = 0; f < s.folders; f++) {
    const id = rig.newId();
    folderIds.push(id);
    mutations.push({ name: "folder.create", args: { id, parentId: null, name: `Folder ${f}` } });
  }
  let words = 0;
  for (let n = 0; n < s.notes; n++) {
    const content = wordsOf(n);
    words += Buffer.byteLength(content);
    mutations.push({ name: "note.create", args: { id: rig.newId(), title: `Note ${n}`, folderId: folderIds[n % s.folders] ?? null, content } });
  }
  for (const [i, [sha256, size]] of s.pictures.entries()) {
    mutations.push({ name: "file.create", args: { id: rig.newId(), title: `Picture ${i}`, folderId: folderIds[i % s.folders] ?? null, sha256, size, ext: "png" } });
  }
  await commitAll(rig, mutations);
  return { notes: rig.live("note").length, files: rig.live("file").length, words };
}

async function pass(shelf: string): Promise<unknown> {
  const rig = rigs.get(shelf);
  if (rig === undefined) throw new Error(`no shelf ${shelf} was set up`);
  waited = 0;
  const from = performance.now();
  const result: PassResult = await runMirrorPass(rig.app, shelf, port);
  const ms = performance.now() - from;
  return { status: result.status, ms, waitedMs: waited, pageMs: ms - waited, ...(result.status === "refused" ? { why: result.why } : {}) };
}

/** The mirror base as the store hands it to a new page (rows read back), its heap beside the words it holds. */
function heap(shelf: string): unknown {
  const rig = rigs.get(shelf);
  if (rig === undefined) throw new Error(`no shelf ${shelf} was set up`);
  const gc = (globalThis as { gc?: () => void }).gc;
  if (gc === undefined) throw new Error("node was started without --expose-gc");
  const stored = JSON.stringify([...rig.shelf.engine.appRows(MIRROR_BASE_STORE).entries()]);
  let words = 0;
  gc();
  const before = process.memoryUsage().heapUsed;
  const base = readBase(JSON.parse(stored) as Iterable<[string, never]>);
  gc();
  const after = process.memoryUsage().heapUsed;
  for (const item of base.items.values()) if (item.text !== undefined) words += Buffer.byteLength(item.text);
  return { items: base.items.size, heapBytes: after - before, wordsBytes: words, ratio: (after - before) / words };
}

async function main(): Promise<void> {
  for (;;) {
    const line = await nextLine();
    const command = JSON.parse(line) as { do: string; shelf?: string } & Partial<Setup>;
    try {
      if (command.do === "quit") break;
      if (command.do === "setup") send({ done: await setup(command as Setup) });
      else if (command.do === "pass") send({ done: await pass(command.shelf ?? "") });
      else if (command.do === "heap") send({ done: heap(command.shelf ?? "") });
      else send({ error: `unknown command ${command.do}` });
    } catch (e) {
      send({ error: e instanceof Error ? e.message : String(e) });
    }
  }
  for (const rig of rigs.values()) rig.close();
  process.exit(0);
}

void main();

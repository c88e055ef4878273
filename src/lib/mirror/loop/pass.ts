// One pass of the mirror over one shelf and its folder:
//
//   rows listed whole? ─no─► busy
//     │
//   hints ─► staging (displaced words taken in or kept, temporaries cleaned)
//     │
//   scan ─busy─► busy   ─unavailable / replaced─► unavailable (nothing trashed)
//     │
//   disk → app: new folders, then per record (words, renames, moves, trash), then new files;
//               files one commit each after their bytes are taken, the rest in local-atomic
//               batches of at most 90, base items riding on their own changes
//     │
//   app → disk: rounds of make / move / write / remove, at most 500 steps a pass
//     │
//   confirm taken files, settle the trash, keep owned entries ─► acted | idle
//
// Every step is written so that a crash after it loses nothing: app changes carry their base
// items in the same device write; disk steps replace or remove entries only through the staging
// folder, and their base items follow once done, so a crash between the two shows the next pass
// an entry already where the layout wants it, which it takes as in step.
//
// Single-threaded: the page's event loop; the abort signal is read between steps.

import { utf8Bytes } from "../../../../shared/src/utf8";
import type { CommitResult } from "../../localCommit/types";
import type { MirrorApp } from "./appPort";
import { applyWrites, ROOT_KEY, stampItems, stampsOf, type Base, type BaseItem, type BaseWrites } from "./base";
import { planAppToDisk } from "./diskSteps";
import { layoutOf, type Unplaced } from "./layout";
import { planDiskToApp, type AppChange, type DiskToAppPlan, type Held, type Keep, type Take } from "./planner";
import type { TakenFile } from "../../storedFiles";
import { parseConfirm, parseExecuteAnswer, parseHints, parseScanAnswer, parseStaging, parseTake, ShellFault, type Displaced, type ShellPort, type Snapshot } from "./shellPort";
import { wordsChange } from "./words";
import { sha256HexUtf8 } from "../../../../shared/src/hash";
import { fencedFrontmatter } from "../../../../shared/src/codec/fence";
import { readNoteFile, splitWholeBlock } from "../../../../shared/src/codec/noteFile";

export type PassResult =
  | { status: "busy" }
  | { status: "unavailable"; reason: string }
  | { status: "idle"; held: Held[]; tooLarge: string[]; leftOut: string[]; unplaced?: Unplaced[] }
  | { status: "acted" }
  | { status: "refused"; why: string };

/** Disk steps one pass takes at most. */
export const STEPS_PER_PASS = 500;
/** Changes one local-atomic batch holds at most. */
export const BATCH_MAX = 90;
/** Plans a pass makes at most while the shelf moves under it. */
export const REPLANS_MAX = 8;

/** Step answers that mean the folder moved on since the scan: scan again. */
const MOVED_ON = new Set(["moved", "changed", "exists", "no_parent"]);
/** Skipped names the folder hides unless the shelf owns them. */
const SKIPPED = new Set(["__pycache__", "node_modules", "bower_components", "cachedir.tag", "pyvenv.cfg"]);

class Aborted extends Error {}

interface Run {
  app: MirrorApp;
  folder: string;
  port: ShellPort;
  signal: AbortSignal | undefined;
  base: Base;
  acted: boolean;
  /** The entries in the trash when the pass began. */
  trashedAtStart: ReadonlySet<string>;
  /** Notes whose file a write step moved aside and may not have put back (see `writtenAgain`). */
  cutWrites: Map<string, string[]>;
  /** The files of this pass's scan, once it answered: the stamps base items may carry. */
  scanned?: Snapshot["files"];
}

function check(run: Run): void {
  if (run.signal?.aborted === true) throw new Aborted();
}

async function writeBase(run: Run, writes: BaseWrites): Promise<void> {
  if (Object.keys(writes.put ?? {}).length === 0 && (writes.delete ?? []).length === 0) return;
  stampItems(writes, run.scanned);
  await run.app.writeBase(writes);
  applyWrites(run.base, writes);
}

/** One pass; never throws (a fault of the shell or the app ends it "refused"). */
export async function runMirrorPass(app: MirrorApp, folder: string, port: ShellPort, signal?: AbortSignal): Promise<PassResult> {
  try {
    if (!(await app.rowsHere())) return { status: "busy" };
    const base = app.base();
    const run: Run = { app, folder, port, signal, base, acted: false, trashedAtStart: trashedEntries(base), cutWrites: new Map() };
    parseHints(await port.hints());
    check(run);
    await staging(run);
    check(run);
    // Notes still at the stamps the base holds come without their words: the base has them.
    const stamps = stampsOf(run.base);
    const scan = parseScanAnswer(await port.scan(folder, run.base.root, stamps.known), stamps.held);
    if (scan.status === "busy") return { status: "busy" };
    if (scan.status === "unavailable") return scan;
    run.scanned = scan.snapshot.files;
    if (run.base.root === undefined) await writeBase(run, { put: { [ROOT_KEY]: { root: scan.root } } });
    else if (run.base.root !== scan.root) return { status: "unavailable", reason: "replaced" };
    await writtenAgain(run, scan.snapshot);

    const outcome = await diskToApp(run, scan.snapshot);
    if (outcome !== undefined) return outcome;
    check(run);
    const refused = await appToDisk(run);
    if (refused !== undefined) return refused;
    await finishing(run, scan.snapshot);
    if (run.acted) return { status: "acted" };
    const last = lastPlan.get(run) as DiskToAppPlan;
    const idle: PassResult = { status: "idle", held: last.held, tooLarge: last.tooLarge, leftOut: last.leftOut };
    // Named only when there are any: what only another device can have made.
    const unplaced = layoutOf(run.app.records(), run.base).unplaced;
    return unplaced.length === 0 ? idle : { ...idle, unplaced };
  } catch (e) {
    if (e instanceof Aborted) return { status: "busy" };
    if (e instanceof ShellFault) return { status: "refused", why: e.message };
    return { status: "refused", why: e instanceof Error ? e.message : String(e) };
  }
}

const lastPlan = new WeakMap<Run, DiskToAppPlan>();

async function bodies(run: Run, ids: Iterable<string>, into: Map<string, string>): Promise<void> {
  for (const id of ids) {
    if (into.has(id)) continue;
    const body = await run.app.body(id);
    if (body !== undefined) into.set(id, body);
  }
}

/** Plans the folder's changes, reading the words the plan asks for (once more at most). */
async function planNow(run: Run, snapshot: Snapshot, shown: Map<string, string>): Promise<DiskToAppPlan> {
  const day = new Date().toISOString().slice(0, 10);
  const input = () => ({
    snapshot,
    base: run.base,
    layout: () => layoutOf(run.app.records(), run.base),
    shown: (id: string) => shown.get(id),
    newId: () => run.app.newId(),
    trashToken: () => run.app.trashToken(),
    noteCap: run.app.noteCap(),
    device: run.app.device(),
    day,
  });
  let plan = planDiskToApp(input());
  if (plan.needs.size > 0) {
    await bodies(run, plan.needs, shown);
    plan = planDiskToApp(input());
  }
  return plan;
}

async function diskToApp(run: Run, snapshot: Snapshot): Promise<PassResult | undefined> {
  const shown = new Map<string, string>();
  for (let replan = 0; ; replan++) {
    const plan = await planNow(run, snapshot, shown);
    lastPlan.set(run, plan);
    await writeBase(run, plan.baseOnly);
    if (plan.changes.length === 0) return undefined;
    const moved = await applyChanges(run, plan.changes);
    if (!moved) return undefined;
    if (replan + 1 >= REPLANS_MAX) return { status: "busy" };
    shown.clear();
  }
}

/** Keeps words through the keeper; answers false when they could not be kept (the change waits). */
async function keep(run: Run, k: Keep): Promise<boolean> {
  try {
    const where = await run.app.keepRefusedWords(k.noteId, k.words, k.reason, k.versionsOnly);
    if (where === "would_drop_block" && k.words.heldFrontmatter !== undefined) {
      // A version cannot hold the block apart: it goes into the words, fenced, where it shows.
      const { heldFrontmatter, ...rest } = k.words;
      await run.app.keepRefusedWords(k.noteId, { ...rest, content: fencedFrontmatter(heldFrontmatter) + rest.content }, k.reason, k.versionsOnly);
    }
    return true;
  } catch (e) {
    console.info("[mirror] words could not be kept yet; the file waits:", e instanceof Error ? e.message : e);
    return false;
  }
}

/** A change the shelf did not take: its words kept, the base told the file holds them, so the app's state goes back to disk. */
async function refusedChange(run: Run, c: AppChange, reason: string): Promise<void> {
  if (c.refusedWords !== undefined && c.refusedWords.content.trim() !== "") {
    if (!(await keep(run, { noteId: c.refusedWords.noteId, words: c.refusedWords, reason, versionsOnly: false }))) return;
  }
  if (c.created !== undefined) {
    // A refused creation made no record: with its words kept, its file leaves the folder (through
    // the staging folder), as the shelf has nothing there.
    const { entry, at, text } = c.created;
    const answer = parseExecuteAnswer(await run.port.execute(run.folder, JSON.stringify({ kind: "remove", note: c.record, file: entry, at, expect: text, forget: false })));
    if (answer.displaced?.matches === true) await clean(run, answer.displaced.name, false);
    run.acted = true;
    return;
  }
  if (c.mutations.some((m) => m.name === "folder.create" || m.name === "file.create")) return;
  await writeBase(run, c.fallback);
}

/** Runs the changes; answers true when the shelf moved under the plan (plan again). */
async function applyChanges(run: Run, changes: readonly AppChange[]): Promise<boolean> {
  const readOnly = run.app.readOnly();
  const batch: AppChange[] = [];
  const flush = async (): Promise<boolean> => {
    // Copies: a change loses the members the shelf found empty as the batch runs again.
    let list = batch.splice(0).map((c) => ({ ...c, mutations: [...c.mutations] }));
    for (let round = 0; list.length > 0 && round <= BATCH_MAX; round++) {
      check(run);
      const muts = list.flatMap((c) => c.mutations);
      const owner: [number, number][] = [];
      list.forEach((c, i) => c.mutations.forEach((_, j) => owner.push([i, j])));
      // A batch of one change alone is taken whole or not at all as it is: trying it first (what
      // makes a batch all or nothing) would copy the shelf's whole view for nothing.
      const result: CommitResult = await run.app.commit(muts, muts.length > 1 ? { localAtomic: true } : {});
      if (result.refused.length === 0) {
        if (result.applied.length > 0) run.acted = true;
        // The base items went in the same device write as their changes.
        run.base = run.app.base();
        return false;
      }
      if (result.refused.some((r) => r.reason === "text_moved" || r.reason === "needs_base")) return true;
      // A part refused: it is dealt with alone, and the rest runs again without it.
      const out = new Set<number>();
      const empty = new Map<number, Set<number>>();
      for (const r of result.refused) {
        if (r.reason === "atomic") continue;
        const [i, j] = owner[r.index] ?? [-1, -1];
        const c = list[i];
        if (c === undefined || out.has(i)) continue;
        if (r.reason === "empty") {
          const set = empty.get(i) ?? new Set<number>();
          set.add(j);
          empty.set(i, set);
          continue;
        }
        out.add(i);
        await refusedChange(run, c, r.reason);
      }
      for (const [i, js] of empty) {
        if (out.has(i)) continue;
        const c = list[i] as AppChange;
        const writes = c.mutations[c.mutations.length - 1]?.mirrorBase;
        c.mutations = c.mutations.filter((_, j) => !js.has(j));
        const last = c.mutations[c.mutations.length - 1];
        if (last === undefined) {
          // The shelf already shows what the folder holds: only the base follows.
          await writeBase(run, c.fallback);
          out.add(i);
        } else if (writes !== undefined) c.mutations[c.mutations.length - 1] = { ...last, mirrorBase: writes };
      }
      if (out.size === 0 && empty.size === 0) return false;
      list = list.filter((_, i) => !out.has(i));
    }
    return false;
  };
  for (const c of changes) {
    check(run);
    let kept = true;
    for (const k of c.keeps) kept = kept && (await keep(run, k));
    if (!kept) continue;
    if (c.mutations.length === 0) {
      await writeBase(run, c.fallback);
      run.acted = true;
      continue;
    }
    if (readOnly) {
      await refusedChange(run, c, "read_only");
      continue;
    }
    if (c.take !== undefined) {
      if (await flush()) return true;
      const take = c.take;
      if ((await run.app.withFileResources(() => takeFile(run, c, take))) === "moved") return true;
      continue;
    }
    batch.push(c);
    if (batch.length >= BATCH_MAX) if (await flush()) return true;
  }
  return flush();
}

/** What the taken bytes' rows say of the file: from its creation, or from the record whose bytes change. */
function takenFileOf(run: Run, c: AppChange, take: Take): Omit<TakenFile, "shelfId"> {
  const m = c.mutations.find((x) => x.name === "file.create" || x.name === "file.setBytes");
  const args = (m?.args ?? {}) as Record<string, unknown>;
  const fileId = String(args.id ?? c.record);
  const from = m?.name === "file.setBytes" ? (run.app.records().files.find((f) => f.id === fileId) ?? args) : args;
  const text = (key: string): string => (typeof from[key] === "string" ? (from[key] as string) : "");
  return {
    fileId,
    sha256: take.sha256,
    size: take.size,
    name: text("title"),
    ext: text("ext"),
    folderId: typeof from.folderId === "string" ? from.folderId : null,
    ...(typeof from.libraryId === "string" ? { libraryId: from.libraryId } : {}),
  };
}

/**
 * A file's bytes taken into the stored files, their rows written, then its change committed (held
 * on synced shelves, until its bytes land); run under the shelf's file-resources lock. A refused
 * change takes its rows back. Answers "moved" when the shelf moved under the plan.
 */
async function takeFile(run: Run, c: AppChange, take: Take): Promise<"moved" | undefined> {
  try {
    parseTake(await run.port.take(run.folder, take.entry, take.sha256));
  } catch (e) {
    if (e instanceof ShellFault) throw e;
    // The file changed or is in use: the next scan sees it again.
    run.acted = true;
    return undefined;
  }
  const takeBack = await run.app.recordTakenFile(takenFileOf(run, c, take));
  const held = run.app.synced() && c.mutations.every((m) => m.name === "file.create" || m.name === "file.setBytes");
  // A commit that throws leaves the rows: whether the change landed is not known, and a record
  // that did land needs them (a blob row no record names is the sweep's to forget).
  const result = await run.app.commit(c.mutations, held ? { held: true } : {});
  run.base = run.app.base();
  if (result.refused.length === 0) {
    run.acted = true;
    return undefined;
  }
  await takeBack();
  if (result.refused.some((r) => r.reason === "text_moved" || r.reason === "needs_base")) return "moved";
  if (result.refused.every((r) => r.reason === "empty")) await writeBase(run, c.fallback);
  else await refusedChange(run, c, result.refused[0]?.reason ?? "refused");
  return undefined;
}

async function appToDisk(run: Run): Promise<PassResult | undefined> {
  const shown = new Map<string, string>();
  const skip = new Set<string>();
  let steps = 0;
  for (let round = 0; round < STEPS_PER_PASS && steps < STEPS_PER_PASS; round++) {
    const layout = layoutOf(run.app.records(), run.base);
    let plan = planAppToDisk(layout, run.base.items, (id) => shown.get(id), skip);
    if (plan.needs.size > 0) {
      await bodies(run, plan.needs, shown);
      plan = planAppToDisk(layout, run.base.items, (id) => shown.get(id), skip);
    }
    await writeBase(run, plan.baseOnly);
    if (plan.steps.length === 0) return undefined;
    for (const step of plan.steps) {
      if (steps >= STEPS_PER_PASS) {
        run.acted = true;
        return undefined;
      }
      check(run);
      steps++;
      const answer = parseExecuteAnswer(await run.port.execute(run.folder, JSON.stringify(step.op)));
      if (answer.displaced !== undefined && answer.displaced.matches) await clean(run, answer.displaced.name, false);
      else if (answer.displaced !== undefined && answer.displaced.text !== null && "expect" in step.op) {
        // Words written to the file while the step took it: merged in now, over the text the step expected.
        await takeInDisplaced(run, answer.displaced, step.op.expect);
        shown.clear();
      }
      if (answer.status === "done") {
        await writeBase(run, step.done(answer));
        run.acted = true;
        continue;
      }
      skip.add(step.record);
      if (answer.reason === "busy") return { status: "refused", why: "a file of the folder is in use" };
      if (MOVED_ON.has(answer.reason)) run.acted = true;
    }
  }
  return undefined;
}

async function clean(run: Run, name: string, ingested: boolean): Promise<void> {
  try {
    await run.port.clean(run.folder, name, ingested);
  } catch (e) {
    if (e instanceof ShellFault) throw e;
    // Left in the staging folder: the next pass's staging sees it again.
  }
}

/** The staging folder at the start of a pass: words moved aside are taken in or kept; temporaries go. */
async function staging(run: Run): Promise<void> {
  const entries = parseStaging(await run.port.staging(run.folder));
  for (const e of entries) {
    check(run);
    if (e.kind === "foreign") continue;
    if (e.kind === "temp") {
      await clean(run, e.name, false);
      continue;
    }
    if (e.matches) {
      // The words the step expected, which the shelf holds: nothing to take in. While the base
      // still names them, the step may have stopped before its new file was in place: the entry
      // stays until the scan has said (a busy scan leaves it for the next pass).
      if (run.base.items.get(e.note)?.kind === "note" && baseNamed(run, e, undefined) !== undefined) run.cutWrites.set(e.note, [...(run.cutWrites.get(e.note) ?? []), e.name]);
      else await clean(run, e.name, false);
      continue;
    }
    if (e.text !== null && readContentRef(e.text) === false && /\.(md|txt)$/i.test(e.fileName)) {
      await takeInDisplaced(run, e, undefined);
      continue;
    }
    // Bytes the app cannot read as words: back into the folder, where the next scan takes them in.
    await restore(run, e.name, e.fileName);
  }
}

/**
 * A write step moves the old file aside and then puts the new one in its place; a program killed
 * between the two leaves nothing at the note's place. The scan would take that for a file someone
 * deleted and trash the note, so the note's base item goes instead and the note is written out
 * again from the shelf. A file standing at the place (the step's own, or one a program wrote)
 * leaves the base as it is.
 */
async function writtenAgain(run: Run, snapshot: Snapshot): Promise<void> {
  const gone: string[] = [];
  for (const id of run.cutWrites.keys()) {
    const b = run.base.items.get(id);
    if (b === undefined || b.kind !== "note" || Object.hasOwn(snapshot.files, b.entry)) continue;
    const name = b.name.toLowerCase();
    if (!Object.values(snapshot.files).some((f) => f.parent === b.parent && f.name.toLowerCase() === name)) gone.push(id);
  }
  if (gone.length > 0) await writeBase(run, { delete: gone });
  for (const names of run.cutWrites.values()) for (const name of names) await clean(run, name, false);
}

/** The text a staged entry's name says it was moved aside from: `expect` or the base's, when its digest names either. */
function baseNamed(run: Run, e: Displaced, expect: string | undefined): string | undefined {
  const digest = e.name.split("~")[2] ?? "";
  const names = (text: string): boolean => {
    const full = sha256HexUtf8(text);
    return digest === full || digest === full.slice(0, 32);
  };
  if (expect !== undefined && names(expect)) return expect;
  const b = run.base.items.get(e.note)?.text;
  return b !== undefined && names(b) ? b : undefined;
}

/**
 * Words a step moved aside that were not what it expected (a program wrote the file meanwhile):
 * merged into the note three ways over the text the file was written from, when the entry's
 * digest names it; else kept beside the note (a version, else Rescued). The entry is cleaned
 * once its words are in the note or kept; bytes that do not read as a note go back to the folder.
 */
async function takeInDisplaced(run: Run, e: Displaced, expect: string | undefined): Promise<void> {
  const over = baseNamed(run, e, expect);
  const rec = run.app.records().notes.find((n) => n.id === e.note);
  if (over !== undefined && rec !== undefined && rec.trashed !== true) {
    const words = wordsChange({
      id: e.note,
      rec,
      baseText: over,
      diskText: e.text,
      shownBody: await run.app.body(e.note),
      definition: layoutOf(run.app.records(), run.base).items.get(e.note)?.definition,
      cap: run.app.noteCap(),
    });
    if (!words.ok && words.why !== "needs") {
      await restore(run, e.name, e.fileName);
      return;
    }
    if (words.ok) {
      for (const k of words.keeps) if (!(await keep(run, k))) return;
      if (words.args !== undefined) {
        const result = await run.app.commit([{ name: "note.edit", args: words.args }], {});
        // The note moved on meanwhile: the entry stays staged for the next pass to merge again.
        if (result.refused.some((r) => r.reason === "text_moved" || r.reason === "needs_base")) return;
        const refused = result.refused.find((r) => r.reason !== "empty");
        if (refused !== undefined && !(await keep(run, { noteId: e.note, words: words.refusedWords, reason: refused.reason, versionsOnly: false }))) return;
      }
      await clean(run, e.name, true);
      run.acted = true;
      return;
    }
  }
  await keepDisplaced(run, e);
}

/** Staged words no base names, or of a note no longer live: kept beside the note (a version, else Rescued). */
async function keepDisplaced(run: Run, e: Displaced): Promise<void> {
  const text = e.text ?? "";
  const whole = splitWholeBlock(text);
  const read = readNoteFile(text);
  const content = read.kind === "document" ? read.body : (whole?.rest ?? text);
  const base = run.base.items.get(e.note);
  const title = e.fileName.replace(/\.(md|txt)$/i, "");
  const words = { noteId: e.note, title, content, folderId: null, ...(read.kind !== "document" && whole !== null ? { heldFrontmatter: whole.block } : {}) };
  if (content.trim() === "" && words.heldFrontmatter === undefined) {
    await clean(run, e.name, true);
    return;
  }
  if (utf8Bytes(content) > run.app.noteCap()) {
    await restore(run, e.name, e.fileName);
    return;
  }
  if (await keep(run, { noteId: e.note, words, reason: base === undefined ? "deleted" : "conflict", versionsOnly: false })) {
    await clean(run, e.name, true);
    run.acted = true;
  }
}

function readContentRef(text: string): boolean {
  return text.startsWith("\u0000file:");
}

async function restore(run: Run, name: string, fileName: string): Promise<void> {
  try {
    await run.port.restore(run.folder, name, fileName);
    run.acted = true;
  } catch (e) {
    if (e instanceof ShellFault) throw e;
    // A name taken in the folder, or the entry in use: it stays staged for the next pass.
  }
}

/** Taken files confirmed, the trash settled, owned entries kept from the skip rules. */
async function finishing(run: Run, snapshot: Snapshot): Promise<void> {
  const confirmed: Record<string, BaseItem> = {};
  for (const [id, b] of run.base.items) {
    if (b.owe !== "confirm" || b.sha256 === undefined) continue;
    check(run);
    const outcome = parseConfirm(await run.port.confirm(run.folder, b.entry, b.sha256));
    if (outcome === "busy") continue;
    const next = { ...b };
    delete next.owe;
    confirmed[id] = next;
  }
  await writeBase(run, { put: confirmed });
  // What lies in the trash is read-only on disk; what left it this pass is writable again.
  const locked = trashedEntries(run.base);
  const lock = [...locked];
  const unlock = [...run.trashedAtStart].filter((entry) => !locked.has(entry));
  const keepIds: string[] = [];
  for (const b of run.base.items.values()) if (SKIPPED.has(b.name.toLowerCase())) keepIds.push(b.entry);
  void snapshot;
  if (lock.length > 0 || unlock.length > 0) await run.port.settle(run.folder, lock, unlock);
  await run.port.keep(run.folder, keepIds);
}

const trashed = new WeakMap<Base, { writes: number; entries: Set<string> }>();

/** The entries the base has in the trash: directly in ".trash" or below a directory that is. Not to be changed: it is kept for the base as it stands. */
function trashedEntries(base: Base): ReadonlySet<string> {
  const hit = trashed.get(base);
  if (hit !== undefined && hit.writes === base.writes) return hit.entries;
  const entries = trashedNow(base);
  trashed.set(base, { writes: base.writes, entries });
  return entries;
}

function trashedNow(base: Base): Set<string> {
  const byEntry = new Map<string, BaseItem>();
  for (const b of base.items.values()) byEntry.set(b.entry, b);
  const out = new Set<string>();
  const known = new Map<string, boolean>();
  const inTrash = (b: BaseItem): boolean => {
    let cur: BaseItem | undefined = b;
    const chain: string[] = [];
    let answer = false;
    for (let i = 0; i < 4096 && cur !== undefined; i++) {
      const seen = known.get(cur.entry);
      if (seen !== undefined) {
        answer = seen;
        break;
      }
      chain.push(cur.entry);
      if (cur.parent === "@trash") {
        answer = true;
        break;
      }
      if (cur.parent === "@root") break;
      cur = byEntry.get(cur.parent);
    }
    for (const entry of chain) known.set(entry, answer);
    return answer;
  };
  for (const b of base.items.values()) if (inTrash(b)) out.add(b.entry);
  return out;
}


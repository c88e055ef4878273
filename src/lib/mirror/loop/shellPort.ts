// What the mirror pass asks of the native mirror shell: a scan of the shelf folder, one disk step
// at a time, the staging folder's entries and the commands that take, confirm, settle and keep
// entries. The shell is outside input: every answer is read strictly here, and an answer of any
// other shape is a `ShellFault`, which ends the pass "refused" instead of being guessed at.
//
// Pure types and parsers; callable from any thread.

/** Where an entry stands: "@root", "@trash" or a directory id, and its name there. */
export interface Place {
  parent: string;
  name: string;
}

export type DiskOp =
  | { kind: "mkdir"; folder: string; at: Place }
  | { kind: "movedir"; folder: string; dir: string; from: Place; to: Place }
  | { kind: "rmdir"; folder: string; dir: string; at: Place; forget: boolean }
  | { kind: "create"; note: string; at: Place; text: string }
  | { kind: "write"; note: string; file: string; at: Place; expect: string; text: string }
  | { kind: "move"; note: string; file: string; from: Place; to: Place; expect: string }
  | { kind: "remove"; note: string; file: string; at: Place; expect: string; forget: boolean };

export const DISK_REFUSALS = ["invalid_name", "no_parent", "exists", "moved", "changed", "busy", "not_empty", "outside", "failed"] as const;
export type DiskRefusal = (typeof DISK_REFUSALS)[number];

export interface Displaced {
  name: string;
  note: string;
  fileName: string;
  text: string | null;
  matches: boolean;
  large: boolean;
}

export type ExecuteAnswer = { status: "done"; dir?: string; file?: string; displaced?: Displaced } | { status: "refused"; reason: DiskRefusal; displaced?: Displaced };

export interface SnapshotDir {
  parent: string;
  name: string;
  hidden?: true;
  left?: true;
}

export interface SnapshotFile {
  parent: string;
  name: string;
  text: string | null;
  /** A note's stamp when the scan gave one: the base keeps it with the words read at it. */
  stamp?: string;
  note: boolean;
  large?: true;
  hidden?: true;
  left?: true;
  pending?: true;
}

export interface Snapshot {
  dirs: Record<string, SnapshotDir>;
  files: Record<string, SnapshotFile>;
}

export type ScanAnswer = { status: "quiet"; root: string; snapshot: Snapshot } | { status: "busy" } | { status: "unavailable"; reason: string };

export type StagingEntry = { kind: "temp"; name: string } | { kind: "foreign"; name: string } | ({ kind: "displaced" } & Displaced);

export type ConfirmOutcome = "marked" | "left" | "busy" | "failed";

/** A step the shell could not take: a refusal word, or the command's own error text. */
export type ShellStep = { ok: true } | { ok: false; refusal?: DiskRefusal; error?: string };

/**
 * The words the page holds for a note's entry at a stamp, or undefined. A scan told the stamps the
 * page holds leaves out the words of notes still at them; this gives them back.
 */
export type HeldWords = (entry: string, stamp: string) => string | undefined;

/** The native shell as the pass sees it, for one open shelf folder. Each call answers raw JSON where the shell does. */
export interface ShellPort {
  /**
   * `mirrorScan` on the fast road: the answer's JSON text. With `known` (lines of an entry id, a
   * blank and a stamp), the answer carries notes' stamps and leaves out the words at those named.
   */
  scan(folder: string, root?: string, known?: string): Promise<string>;
  /** `mirrorExecute` on the fast road: the answer's JSON text. */
  execute(folder: string, op: string): Promise<string>;
  /** `mirror_hints`: the change counters. */
  hints(): Promise<unknown>;
  /** `mirror_staging`. */
  staging(folder: string): Promise<unknown>;
  /** `mirror_take`: {size}, or throws the shell's text. */
  take(folder: string, file: string, sha256: string): Promise<unknown>;
  /** `mirror_take_staged`. */
  takeStaged(folder: string, name: string, sha256: string): Promise<unknown>;
  /** `mirror_clean`: null, or throws the refusal word in quotes or an error text. */
  clean(folder: string, name: string, ingested: boolean): Promise<unknown>;
  /** `mirror_restore`. */
  restore(folder: string, name: string, to: string): Promise<unknown>;
  /** `mirror_settle`. */
  settle(folder: string, lock: readonly string[], unlock: readonly string[]): Promise<unknown>;
  /** `mirror_confirm`. */
  confirm(folder: string, file: string, sha256: string): Promise<unknown>;
  /** `mirror_keep`. */
  keep(folder: string, ids: readonly string[]): Promise<unknown>;
}

/** The shell answered something this pass cannot read: the pass ends "refused" with this text. */
export class ShellFault extends Error {
  constructor(what: string) {
    super("the mirror shell answered " + what + " in a shape the app does not know");
    this.name = "ShellFault";
  }
}

type Obj = Record<string, unknown>;

function isObj(v: unknown): v is Obj {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

function own(o: Obj, key: string): unknown {
  return Object.prototype.hasOwnProperty.call(o, key) ? o[key] : undefined;
}

function str(o: Obj, key: string, what: string): string {
  const v = own(o, key);
  if (typeof v !== "string") throw new ShellFault(what);
  return v;
}

function flag(o: Obj, key: string, what: string): true | undefined {
  const v = own(o, key);
  if (v === undefined || v === false) return undefined;
  if (v !== true) throw new ShellFault(what);
  return true;
}

function jsonOf(text: string, what: string): unknown {
  try {
    return JSON.parse(text) as unknown;
  } catch {
    throw new ShellFault(what);
  }
}

/** Ids as the shell writes them: 32 hex digits (the root and directory ids included). */
const ID = /^[0-9a-f]{32}$/;

function parentOf(o: Obj, what: string): string {
  const p = str(o, "parent", what);
  if (p !== "@root" && p !== "@trash" && !ID.test(p)) throw new ShellFault(what);
  return p;
}

const STAMP = /^[0-9:-]{1,64}$/;

/** Whether a stamp can go to the shell in the lines of `known`. */
export function sendableStamp(entry: string, stamp: string): boolean {
  return ID.test(entry) && STAMP.test(stamp);
}

/**
 * Reads a scan answer; throws `ShellFault` for any other shape. A note listed without its words
 * takes them from `held` (the words the page named the stamp of); with none there, the answer is
 * of a shape the page does not know.
 */
export function parseScanAnswer(text: string, held?: HeldWords): ScanAnswer {
  const what = "a scan";
  const v = jsonOf(text, what);
  if (!isObj(v)) throw new ShellFault(what);
  const status = own(v, "status");
  if (status === "busy") return { status: "busy" };
  if (status === "unavailable") return { status: "unavailable", reason: str(v, "reason", what) };
  if (status !== "quiet") throw new ShellFault(what);
  const root = str(v, "root", what);
  if (!ID.test(root)) throw new ShellFault(what);
  const snap = own(v, "snapshot");
  if (!isObj(snap)) throw new ShellFault(what);
  const dirsIn = own(snap, "dirs");
  const filesIn = own(snap, "files");
  if (!isObj(dirsIn) || !isObj(filesIn)) throw new ShellFault(what);
  const dirs: Record<string, SnapshotDir> = Object.create(null) as Record<string, SnapshotDir>;
  for (const id of Object.keys(dirsIn)) {
    const d = dirsIn[id];
    if (!ID.test(id) || !isObj(d)) throw new ShellFault(what);
    const out: SnapshotDir = { parent: parentOf(d, what), name: str(d, "name", what) };
    if (flag(d, "hidden", what)) out.hidden = true;
    if (flag(d, "left", what)) out.left = true;
    dirs[id] = out;
  }
  const files: Record<string, SnapshotFile> = Object.create(null) as Record<string, SnapshotFile>;
  for (const id of Object.keys(filesIn)) {
    const f = filesIn[id];
    if (!ID.test(id) || !isObj(f) || id in dirs) throw new ShellFault(what);
    let t = own(f, "text");
    const note = own(f, "note");
    const stamp = own(f, "stamp");
    if ((stamp !== undefined && (typeof stamp !== "string" || !STAMP.test(stamp))) || typeof note !== "boolean") throw new ShellFault(what);
    if (t === undefined) {
      // Left out: the words the page holds at this stamp, which it named.
      t = stamp === undefined ? undefined : held?.(id, stamp);
      if (t === undefined) throw new ShellFault(what);
    }
    if (t !== null && typeof t !== "string") throw new ShellFault(what);
    const out: SnapshotFile = { parent: parentOf(f, what), name: str(f, "name", what), text: t, note };
    if (stamp !== undefined) out.stamp = stamp;
    if (flag(f, "large", what)) out.large = true;
    if (flag(f, "hidden", what)) out.hidden = true;
    if (flag(f, "left", what)) out.left = true;
    if (flag(f, "pending", what)) out.pending = true;
    files[id] = out;
  }
  return { status: "quiet", root, snapshot: { dirs, files } };
}

function displacedOf(v: unknown, what: string): Displaced {
  if (!isObj(v)) throw new ShellFault(what);
  const t = own(v, "text");
  const matches = own(v, "matches");
  const large = own(v, "large");
  if ((t !== null && typeof t !== "string") || typeof matches !== "boolean" || typeof large !== "boolean") throw new ShellFault(what);
  return { name: str(v, "name", what), note: str(v, "note", what), fileName: str(v, "fileName", what), text: t, matches, large };
}

/** Reads the answer of a disk step; throws `ShellFault` for any other shape. */
export function parseExecuteAnswer(text: string): ExecuteAnswer {
  const what = "a disk step";
  const v = jsonOf(text, what);
  if (!isObj(v)) throw new ShellFault(what);
  const status = own(v, "status");
  const displaced = own(v, "displaced");
  if (status === "done") {
    const out: { status: "done"; dir?: string; file?: string; displaced?: Displaced } = { status: "done" };
    const dir = own(v, "dir");
    const file = own(v, "file");
    if (dir !== undefined) {
      if (typeof dir !== "string" || !ID.test(dir)) throw new ShellFault(what);
      out.dir = dir;
    }
    if (file !== undefined) {
      if (typeof file !== "string" || !ID.test(file)) throw new ShellFault(what);
      out.file = file;
    }
    if (displaced !== undefined) out.displaced = displacedOf(displaced, what);
    return out;
  }
  if (status !== "refused") throw new ShellFault(what);
  const reason = own(v, "reason");
  if (typeof reason !== "string" || !(DISK_REFUSALS as readonly string[]).includes(reason)) throw new ShellFault(what);
  const out: ExecuteAnswer = { status: "refused", reason: reason as DiskRefusal };
  if (displaced !== undefined) out.displaced = displacedOf(displaced, what);
  return out;
}

/** Reads the staging list; throws `ShellFault` for any other shape. */
export function parseStaging(v: unknown): StagingEntry[] {
  const what = "the staging list";
  if (!Array.isArray(v)) throw new ShellFault(what);
  return v.map((e: unknown): StagingEntry => {
    if (!isObj(e)) throw new ShellFault(what);
    const kind = own(e, "kind");
    if (kind === "temp" || kind === "foreign") return { kind, name: str(e, "name", what) };
    if (kind !== "displaced") throw new ShellFault(what);
    return { kind: "displaced", ...displacedOf(e, what) };
  });
}

export function parseConfirm(v: unknown): ConfirmOutcome {
  if (v === "marked" || v === "left" || v === "busy" || v === "failed") return v;
  throw new ShellFault("a confirmation");
}

/** The change counters of `mirror_hints`. */
export function parseHints(v: unknown): { changes: number; refused: number } {
  if (!isObj(v)) throw new ShellFault("the change counters");
  const changes = own(v, "changes");
  const refused = own(v, "refused");
  if (typeof changes !== "number" || typeof refused !== "number" || !(changes >= 0) || !(refused >= 0)) throw new ShellFault("the change counters");
  return { changes, refused };
}

/** Reads `mirror_take`'s answer {size}. */
export function parseTake(v: unknown): number {
  if (!isObj(v)) throw new ShellFault("a take");
  const size = own(v, "size");
  if (typeof size !== "number" || !Number.isSafeInteger(size) || size < 0) throw new ShellFault("a take");
  return size;
}

const REF_HEAD = "\u0000file:";

/** A content reference: NUL, "file:", the 64-digit identity, ":" and the size. */
export function contentReference(sha256: string, size: number): string {
  return REF_HEAD + sha256 + ":" + String(size);
}

/** The identity and size of a content reference; null for plain text. */
export function readContentReference(text: string): { sha256: string; size: number } | null {
  if (!text.startsWith(REF_HEAD)) return null;
  const m = /^([0-9a-f]{64}):(0|[1-9][0-9]*)$/.exec(text.slice(REF_HEAD.length));
  if (m === null) return null;
  const size = Number(m[2]);
  return Number.isSafeInteger(size) ? { sha256: m[1] as string, size } : null;
}

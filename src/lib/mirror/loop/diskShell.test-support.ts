// The mirror shell's twin over a real folder on disk, for Node tests of the pass: scans with ids
// from the entry's inode and birth time, the seven disk steps with their place and `expect`
// checks, a staging folder for what a step moved aside, taken bytes in memory, and faults that
// tests inject before or after any call (a crash between a disk change and its answer included).
// It answers JSON as the native shell does, so the pass's strict readers run on it.

import { createHash } from "node:crypto";
import * as fs from "node:fs";
import * as path from "node:path";
import { contentReference, readContentReference, type DiskOp, type Place } from "./shellPort";

const NOTE_NAME = /\.(md|txt)$/i;
const SKIPPED_DIRS = new Set(["__pycache__", "node_modules", "bower_components"]);
/** The note cap in CR LF plus a megabyte of front matter: larger note files are listed unread. */
export const SCAN_NOTE_MAX = 11 * 1024 * 1024;

/** Office lock files, temporaries, backups ending "~" and "#autosave#" files: the folder's, not the shelf's. */
function skippedFile(name: string): boolean {
  const bytes = Buffer.byteLength(name);
  return name.startsWith("~$") || name.toLowerCase().endsWith(".tmp") || (bytes >= 2 && name.endsWith("~")) || (bytes >= 3 && name.startsWith("#") && name.endsWith("#"));
}

const sha = (b: Uint8Array | string): string => createHash("sha256").update(b).digest("hex");
const utf8 = new TextDecoder("utf-8", { fatal: true });

function idOf(p: string): string {
  const s = fs.lstatSync(p, { bigint: true });
  return (s.ino.toString(16).padStart(16, "0") + (s.birthtimeNs & 0xffffffffffffffffn).toString(16).padStart(16, "0")).slice(0, 32);
}

class Refusal extends Error {
  constructor(readonly word: string) {
    super(word);
  }
}

export type Fault = { at: number; when: "before" | "after" };

export class DiskShell {
  readonly blobs = new Map<string, Uint8Array>();
  readonly calls: string[] = [];
  /** Scans answer "busy" while above 0. */
  busyScans = 0;
  /**
   * How old a note's last change must be, in nanoseconds, for a stamp (the shell's two seconds);
   * tests that look at stamps shorten it.
   */
  settleNs = 50_000_000n;
  /** The last scan's answer. */
  lastScan = "";
  fault: Fault | undefined;
  /** Runs as a step moves a file aside, before the move: a program's write racing the step. */
  beforeAside: ((file: string) => void) | undefined;
  /** Runs once a write step has moved the old file aside, before the new one is in its place: a throw there is the program dying between the two. */
  afterAside: ((file: string) => void) | undefined;
  private n = 0;
  private staged = 0;

  constructor(
    readonly mirrorRoot: string,
    readonly shelfId: string,
    readonly maxFileBytes: number | null = 64 * 1024 * 1024,
  ) {
    fs.mkdirSync(path.join(mirrorRoot, ".staging"), { recursive: true });
  }

  folderPath(folder: string): string {
    return path.join(this.mirrorRoot, folder);
  }

  private get stagingPath(): string {
    return path.join(this.mirrorRoot, ".staging");
  }

  private async call<T>(name: string, work: () => T): Promise<T> {
    this.calls.push(name);
    const n = ++this.n;
    const f = this.fault;
    if (f !== undefined && f.at === n && f.when === "before") throw new Error("injected fault before " + name);
    const out = work();
    if (f !== undefined && f.at === n && f.when === "after") throw new Error("injected fault after " + name);
    return Promise.resolve(out);
  }

  /** Calls made so far (the fault counter). */
  get count(): number {
    return this.n;
  }

  // ---- the port -----------------------------------------------------------------------

  scan(folder: string, root?: string, known?: string): Promise<string> {
    return this.call("scan", () => {
      const answer = JSON.stringify(this.scanNow(folder, root, known));
      this.lastScan = answer;
      return answer;
    });
  }

  execute(folder: string, op: string): Promise<string> {
    return this.call("execute", () => {
      const parsed = JSON.parse(op) as DiskOp;
      try {
        return JSON.stringify(this.apply(folder, parsed));
      } catch (e) {
        if (e instanceof Refusal) return JSON.stringify({ status: "refused", reason: e.word });
        throw e;
      }
    });
  }

  hints(): Promise<unknown> {
    return this.call("hints", () => ({ changes: this.n, refused: 0 }));
  }

  staging(folder: string): Promise<unknown> {
    void folder;
    return this.call("staging", () => this.stagingList());
  }

  take(folder: string, file: string, sha256: string): Promise<unknown> {
    return this.call("take", () => {
      const p = this.pathOfId(folder, file);
      if (p === undefined) throw new Error("the file is gone");
      const bytes = fs.readFileSync(p);
      if (sha(bytes) !== sha256) throw new Error("the file changed");
      this.blobs.set(sha256, new Uint8Array(bytes));
      return { size: bytes.length };
    });
  }

  takeStaged(folder: string, name: string, sha256: string): Promise<unknown> {
    void folder;
    return this.call("takeStaged", () => {
      const bytes = fs.readFileSync(path.join(this.stagingPath, name));
      if (sha(bytes) !== sha256) throw new Error("the file changed");
      this.blobs.set(sha256, new Uint8Array(bytes));
      return { size: bytes.length };
    });
  }

  clean(folder: string, name: string, ingested: boolean): Promise<unknown> {
    void folder;
    return this.call("clean", () => {
      const p = path.join(this.stagingPath, name);
      if (!fs.existsSync(p)) throw new Error('"moved"');
      if (!ingested && name.includes("~")) {
        const entry = this.describe(name);
        if (entry !== undefined && !entry.matches) throw new Error('"changed"');
      }
      fs.rmSync(p, { recursive: true, force: true });
      return null;
    });
  }

  restore(folder: string, name: string, to: string): Promise<unknown> {
    return this.call("restore", () => {
      const target = path.join(this.folderPath(folder), to);
      if (fs.existsSync(target)) throw new Error('"exists"');
      fs.renameSync(path.join(this.stagingPath, name), target);
      return null;
    });
  }

  settle(folder: string, lock: readonly string[], unlock: readonly string[]): Promise<unknown> {
    return this.call("settle", () => {
      const trash = path.join(this.folderPath(folder), ".trash") + path.sep;
      for (const id of lock) {
        const p = this.pathOfId(folder, id);
        if (p !== undefined && p.startsWith(trash) && fs.statSync(p).isFile()) fs.chmodSync(p, 0o444);
      }
      for (const id of unlock) {
        const p = this.pathOfId(folder, id);
        if (p !== undefined && !p.startsWith(trash) && fs.statSync(p).isFile()) fs.chmodSync(p, 0o644);
      }
      return null;
    });
  }

  confirm(folder: string, file: string, sha256: string): Promise<unknown> {
    return this.call("confirm", () => {
      const p = this.pathOfId(folder, file);
      if (p === undefined) return "left";
      return sha(fs.readFileSync(p)) === sha256 ? "marked" : "left";
    });
  }

  keep(folder: string, ids: readonly string[]): Promise<unknown> {
    void folder;
    void ids;
    return this.call("keep", () => null);
  }

  // ---- the scan -----------------------------------------------------------------------

  private scanNow(folder: string, root?: string, knownText?: string): unknown {
    // As the shell reads them: lines of an id, a blank and a stamp; a later line for an id stands.
    const known = knownText === undefined ? undefined : new Map(knownText.split("\n").filter((l) => l !== "").map((l) => [l.slice(0, 32), l.slice(33)] as const));
    const settledBefore = BigInt(Date.now() + 1) * 1_000_000n - this.settleNs;
    if (this.busyScans > 0) {
      this.busyScans--;
      return { status: "busy" };
    }
    const top = this.folderPath(folder);
    if (!fs.existsSync(top)) return { status: "unavailable", reason: "missing" };
    const rootId = idOf(top);
    if (root !== undefined && root !== rootId) return { status: "unavailable", reason: "replaced" };
    const dirs: Record<string, unknown> = {};
    const files: Record<string, unknown> = {};
    const walk = (dir: string, parent: string, depth: number): void => {
      for (const ent of fs.readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
        const p = path.join(dir, ent.name);
        if (depth === 0 && ent.name.toLowerCase() === ".trash" && ent.isDirectory()) {
          walk(p, "@trash", 1);
          continue;
        }
        const id = idOf(p);
        const hidden = ent.name.startsWith(".");
        if (ent.isDirectory()) {
          const left = SKIPPED_DIRS.has(ent.name.toLowerCase()) || fs.existsSync(path.join(p, "CACHEDIR.TAG"));
          const rec: Record<string, unknown> = { parent, name: ent.name };
          // As the shell answers: a name hidden by its leading dot is listed, never flagged.
          if (left && !hidden) rec.hidden = rec.left = true;
          dirs[id] = rec;
          if (!hidden && !left) walk(p, id, depth + 1);
          continue;
        }
        if (!ent.isFile()) {
          files[id] = { parent, name: ent.name, text: null, note: false };
          continue;
        }
        const rec: Record<string, unknown> = { parent, name: ent.name, text: null, note: false };
        if (hidden) {
          // Listed, never read, never flagged: the shell's answer for a name hidden by its dot.
        } else if (skippedFile(ent.name)) {
          rec.hidden = true;
          rec.left = true;
        } else if (NOTE_NAME.test(ent.name)) {
          rec.note = true;
          const st = fs.statSync(p, { bigint: true });
          const stamp = known !== undefined && st.ctimeNs <= settledBefore ? `${st.size}:${st.mtimeNs}:${st.ctimeNs}` : undefined;
          if (st.size > SCAN_NOTE_MAX) rec.large = true;
          else if (stamp !== undefined && known?.get(id) === stamp) {
            delete rec.text;
            rec.stamp = stamp;
          } else {
            try {
              rec.text = utf8.decode(fs.readFileSync(p));
              if (stamp !== undefined) rec.stamp = stamp;
            } catch {
              rec.text = null;
            }
          }
        } else if (this.maxFileBytes !== null) {
          rec.note = true;
          const bytes = fs.readFileSync(p);
          if (bytes.length > this.maxFileBytes) rec.large = true;
          else rec.text = contentReference(sha(bytes), bytes.length);
        }
        files[id] = rec;
      }
    };
    walk(top, "@root", 0);
    return { status: "quiet", root: rootId, snapshot: { dirs, files } };
  }

  // ---- the disk steps ----------------------------------------------------------------

  /** The path of an entry id inside the shelf folder. */
  pathOfId(folder: string, id: string): string | undefined {
    const found = (dir: string): string | undefined => {
      for (const ent of fs.readdirSync(dir, { withFileTypes: true })) {
        const p = path.join(dir, ent.name);
        if (idOf(p) === id) return p;
        if (ent.isDirectory()) {
          const deeper = found(p);
          if (deeper !== undefined) return deeper;
        }
      }
      return undefined;
    };
    return found(this.folderPath(folder));
  }

  private dirOf(folder: string, parent: string, make: boolean): string {
    const top = this.folderPath(folder);
    if (parent === "@root") return top;
    if (parent === "@trash") {
      const t = path.join(top, ".trash");
      if (make) fs.mkdirSync(t, { recursive: true });
      if (!fs.existsSync(t)) throw new Refusal("no_parent");
      return t;
    }
    const p = this.pathOfId(folder, parent);
    if (p === undefined || !fs.statSync(p).isDirectory()) throw new Refusal("no_parent");
    return p;
  }

  private placePath(folder: string, at: Place, make = false): string {
    if (at.name === "" || at.name === "." || at.name === ".." || at.name.includes("/") || at.name.includes("\u0000")) throw new Refusal("invalid_name");
    return path.join(this.dirOf(folder, at.parent, make), at.name);
  }

  private entryAt(folder: string, at: Place, id: string): string {
    let p: string;
    try {
      p = this.placePath(folder, at);
    } catch (e) {
      if (e instanceof Refusal && e.word === "no_parent") throw new Refusal("moved");
      throw e;
    }
    if (!fs.existsSync(p) || idOf(p) !== id) throw new Refusal("moved");
    return p;
  }

  private holds(p: string, expect: string): boolean {
    const bytes = fs.readFileSync(p);
    const ref = readContentReference(expect);
    if (ref !== null) return contentReference(sha(bytes), bytes.length) === expect;
    return Buffer.from(expect, "utf8").equals(bytes);
  }

  private bytesOf(text: string): Uint8Array {
    const ref = readContentReference(text);
    if (ref === null) return Buffer.from(text, "utf8");
    const bytes = this.blobs.get(ref.sha256);
    if (bytes === undefined) throw new Refusal("failed");
    return bytes;
  }

  private free(p: string, self?: string): void {
    if (!fs.existsSync(p)) return;
    // A change of letter case only names the same entry.
    if (self !== undefined && path.dirname(p) === path.dirname(self) && path.basename(p).toLowerCase() === path.basename(self).toLowerCase() && idOf(p) === idOf(self)) return;
    throw new Refusal("exists");
  }

  private stageAside(p: string, note: string, expect: string): Record<string, unknown> {
    // A program writing the file between the step's check and its move aside.
    this.beforeAside?.(p);
    const fileName = path.basename(p);
    const digest = sha(expect);
    const name = `${this.shelfId}~${note}~${digest}~${++this.staged}~${fileName}`;
    fs.renameSync(p, path.join(this.stagingPath, name));
    return this.describe(name) as Record<string, unknown>;
  }

  private describe(name: string): { kind: "displaced"; name: string; note: string; fileName: string; text: string | null; matches: boolean; large: boolean } | undefined {
    const parts = name.split("~");
    if (parts.length < 5 || parts[0] !== this.shelfId) return undefined;
    const [, note, digest] = parts as [string, string, string];
    const fileName = parts.slice(4).join("~");
    const bytes = fs.readFileSync(path.join(this.stagingPath, name));
    let text: string | null;
    try {
      text = utf8.decode(bytes);
    } catch {
      text = null;
    }
    const asRef = contentReference(sha(bytes), bytes.length);
    const matches = sha(asRef) === digest || (text !== null && sha(text) === digest);
    if (!NOTE_NAME.test(fileName)) text = asRef;
    return { kind: "displaced", name, note, fileName, text, matches, large: false };
  }

  private stagingList(): unknown[] {
    const out: unknown[] = [];
    for (const name of fs.readdirSync(this.stagingPath).sort()) {
      if (name.startsWith("tmp~" + this.shelfId + "~")) out.push({ kind: "temp", name });
      else if (name.startsWith(this.shelfId + "~")) {
        const d = this.describe(name);
        if (d !== undefined) out.push(d);
      } else out.push({ kind: "foreign", name });
    }
    return out;
  }

  private apply(folder: string, op: DiskOp): Record<string, unknown> {
    switch (op.kind) {
      case "mkdir": {
        const p = this.placePath(folder, op.at, true);
        this.free(p);
        fs.mkdirSync(p);
        return { status: "done", dir: idOf(p) };
      }
      case "movedir": {
        const from = this.entryAt(folder, op.from, op.dir);
        const to = this.placePath(folder, op.to, true);
        if (to === from || to.startsWith(from + path.sep)) throw new Refusal("outside");
        this.free(to, from);
        fs.renameSync(from, to);
        return { status: "done", dir: op.dir };
      }
      case "rmdir": {
        const p = this.entryAt(folder, op.at, op.dir);
        if (fs.readdirSync(p).length > 0) throw new Refusal("not_empty");
        fs.rmdirSync(p);
        return { status: "done" };
      }
      case "create": {
        const p = this.placePath(folder, op.at, true);
        this.free(p);
        const bytes = this.bytesOf(op.text);
        const tmp = path.join(this.stagingPath, `tmp~${this.shelfId}~${++this.staged}`);
        fs.writeFileSync(tmp, bytes);
        this.free(p);
        fs.renameSync(tmp, p);
        return { status: "done", file: idOf(p) };
      }
      case "write": {
        const p = this.entryAt(folder, op.at, op.file);
        if (!this.holds(p, op.expect)) throw new Refusal("changed");
        const bytes = this.bytesOf(op.text);
        const tmp = path.join(this.stagingPath, `tmp~${this.shelfId}~${++this.staged}`);
        fs.writeFileSync(tmp, bytes);
        const displaced = this.stageAside(p, op.note, op.expect);
        this.afterAside?.(p);
        fs.renameSync(tmp, p);
        return { status: "done", file: idOf(p), displaced };
      }
      case "move": {
        const from = this.entryAt(folder, op.from, op.file);
        if (!this.holds(from, op.expect)) throw new Refusal("changed");
        const to = this.placePath(folder, op.to, true);
        this.free(to, from);
        fs.renameSync(from, to);
        return { status: "done", file: op.file };
      }
      case "remove": {
        const p = this.entryAt(folder, op.at, op.file);
        if (!this.holds(p, op.expect)) throw new Refusal("changed");
        return { status: "done", displaced: this.stageAside(p, op.note, op.expect) };
      }
    }
  }
}

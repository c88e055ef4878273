// A mirrored shelf for tests: a real device engine running the notes app behind the local commit
// and the shelf cache, a real folder in a temporary directory behind the shell's disk twin, a
// keeper that remembers the words it was given, and helpers to change either side and to run
// passes until the two are in step.

import * as fs from "node:fs";
import * as os from "node:os";
import * as path from "node:path";
import { MemoryDevice, type MemoryDisk } from "../../../../shared/src/engine/disk/memory";
import { commitLocalMany, configureLocalCommit } from "../../localCommit";
import { keepRefusedWords } from "../../refusals";
import type { SubmittedMutation } from "../../localCommit/types";
import { openTestShelf, type TestShelf } from "../../localCommit/shelf.test-support";
import { shelfCaches } from "../../shelfCache";
import { FileRows } from "../../storedFiles";
import { IDBFactory } from "fake-indexeddb";
import { shelfMirrorApp, type MirrorApp } from "./appPort";
import { DiskShell } from "./diskShell.test-support";
import { openOfflineShelf, type OfflineShelf } from "./offlineShelf.test-support";
import { runMirrorPass, type PassResult } from "./pass";
import type { KeptWords } from "./planner";

export interface KeptCall {
  noteId: string;
  words: KeptWords;
  reason: string;
  versionsOnly: boolean;
}

let n = 0;

/** The shelf under the rig: a device engine bound to the shelf cache. */
export type RigShelf = Pick<TestShelf, "shelfId" | "engine" | "detach">;

export class MirrorRig {
  readonly kept: KeptCall[] = [];
  readonly results: PassResult[] = [];
  /** Throws once, before or after this call of the app port (counted over commits and base writes). */
  appFault: { at: number; when: "before" | "after" } | undefined;
  private appCalls = 0;
  readOnly = false;
  /** What the test keeper answers (default "version"). */
  keepAnswer: ((words: KeptWords) => string) | undefined;
  /** The shelf's offline store, when the rig runs over a shelf kept only on this device. */
  offline: OfflineShelf | undefined;

  private constructor(
    readonly shelf: RigShelf,
    readonly shell: DiskShell,
    readonly root: string,
    readonly app: MirrorApp,
    readonly fileRows: FileRows,
  ) {}

  static async open(
    options: { maxFileBytes?: number | null; realKeeper?: boolean; listed?: boolean; offline?: boolean; synced?: boolean; acked?: (disk: MemoryDisk) => void } = {},
  ): Promise<MirrorRig> {
    let shelf: RigShelf;
    let shelfId: string;
    let offline: OfflineShelf | undefined;
    if (options.offline === true) {
      offline = await openOfflineShelf();
      shelf = offline.shelf;
      shelfId = shelf.shelfId;
    } else {
      configureLocalCommit({});
      shelfId = "MIRROR" + ++n;
      const device = new MemoryDevice();
      const disk = await device.open(shelfId, { apps: ["mirrorBase"] });
      // Rows as the service handed them, before the engine opens the shelf.
      options.acked?.(disk);
      shelf = await openTestShelf(shelfId, { device, disk, facts: { blobLanded: () => true } });
    }
    const root = fs.mkdtempSync(path.join(os.tmpdir(), "tg-mirror-"));
    fs.mkdirSync(path.join(root, "Shelf"));
    const shell = new DiskShell(root, shelfId, options.maxFileBytes === undefined ? 64 * 1024 * 1024 : options.maxFileBytes);
    const holder: { rig?: MirrorRig } = {};
    const fileRows = new FileRows(new IDBFactory());
    const inner = shelfMirrorApp(shelfId, {
      device: "Laptop",
      synced: options.synced === true,
      fileRows,
      // A device never told of a service has not listed its rows: the rig's rows are all here.
      ...(options.listed === false || options.offline === true ? {} : { rowsHere: () => Promise.resolve(true) }),
      keep: async (_shelf, noteId, words, reason, versionsOnly) => {
        if (options.realKeeper === true) return keepRefusedWords(_shelf, noteId, words, reason, versionsOnly);
        holder.rig?.kept.push({ noteId, words, reason, versionsOnly });
        return holder.rig?.keepAnswer?.(words) ?? "version";
      },
    });
    const faulty = async <T>(work: () => Promise<T>): Promise<T> => {
      const rig = holder.rig;
      if (rig === undefined) return work();
      const n = ++rig.appCalls;
      const f = rig.appFault;
      if (f !== undefined && f.at === n && f.when === "before") throw new Error("injected app fault before a write");
      const out = await work();
      if (f !== undefined && f.at === n && f.when === "after") throw new Error("injected app fault after a write");
      return out;
    };
    const app: MirrorApp = {
      ...inner,
      readOnly: () => holder.rig?.readOnly === true,
      commit: (mutations, opts) => faulty(() => inner.commit(mutations, opts)),
      writeBase: (writes) => faulty(() => inner.writeBase(writes)),
    };
    const r = new MirrorRig(shelf, shell, root, app, fileRows);
    r.offline = offline;
    holder.rig = r;
    return r;
  }

  get appCallCount(): number {
    return this.appCalls;
  }

  close(): void {
    this.fileRows.close();
    this.shelf.detach();
    fs.rmSync(this.root, { recursive: true, force: true });
  }

  // ---- the folder ---------------------------------------------------------------------

  p(rel: string): string {
    return path.join(this.root, "Shelf", rel);
  }

  write(rel: string, text: string | Uint8Array): void {
    fs.mkdirSync(path.dirname(this.p(rel)), { recursive: true });
    fs.writeFileSync(this.p(rel), text);
  }

  read(rel: string): string {
    return fs.readFileSync(this.p(rel), "utf8");
  }

  exists(rel: string): boolean {
    return fs.existsSync(this.p(rel));
  }

  /** Every entry of the shelf folder, directories with a trailing "/", sorted. */
  ls(): string[] {
    const out: string[] = [];
    const walk = (dir: string, prefix: string): void => {
      for (const ent of fs.readdirSync(dir, { withFileTypes: true })) {
        const rel = prefix + ent.name;
        if (ent.isDirectory()) {
          out.push(rel + "/");
          walk(path.join(dir, ent.name), rel + "/");
        } else out.push(rel);
      }
    };
    walk(path.join(this.root, "Shelf"), "");
    return out.sort();
  }

  /** The staging folder's entries. */
  staged(): string[] {
    return fs.readdirSync(path.join(this.root, ".staging")).sort();
  }

  // ---- the shelf ----------------------------------------------------------------------

  get shelfId(): string {
    return this.shelf.shelfId;
  }

  commit(mutations: SubmittedMutation[]): ReturnType<typeof commitLocalMany> {
    return commitLocalMany(mutations, this.shelfId);
  }

  newId(): string {
    return this.shelf.engine.newId();
  }

  live(kind: "note" | "folder" | "file" | "fork"): readonly Record<string, unknown>[] {
    return shelfCaches.live(kind, this.shelfId) as unknown as Record<string, unknown>[];
  }

  note(title: string): Record<string, unknown> | undefined {
    return this.live("note").find((r) => r.title === title);
  }

  async body(id: string): Promise<string | undefined> {
    return this.shelf.engine.text("note", id, "body");
  }

  /** Live notes: title → words (trashed ones marked). */
  async notes(): Promise<Record<string, string>> {
    const out: Record<string, string> = {};
    for (const r of this.live("note")) out[String(r.title) + (r.trashed === true ? " (trashed)" : "")] = (await this.body(String(r.id))) ?? "?";
    return out;
  }

  // ---- passes -------------------------------------------------------------------------

  async pass(): Promise<PassResult> {
    const result = await runMirrorPass(this.app, "Shelf", this.shell);
    this.results.push(result);
    return result;
  }

  /** Passes until one is idle (at most `most`); answers the last result. */
  async settle(most = 6): Promise<PassResult> {
    let last: PassResult = { status: "busy" };
    for (let i = 0; i < most; i++) {
      last = await this.pass();
      if (last.status === "idle" || last.status === "unavailable") return last;
    }
    return last;
  }
}

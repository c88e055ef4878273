// Test doubles of the editing session's seams: a fake clock that runs timers as time is moved
// on, and a note store in memory that can change under the session and refuse saves.

import type { SessionClock } from "./clock";
import { cleanDraft } from "./draft";
import type { SourceLibrary } from "./source";
import type { KeepRequest, NoteStore, SaveOutcome, SaveRequest, StoreRead } from "./store";
import type { Draft, KeepAnswer, Place } from "./types";

/** Lets every promise that is ready settle. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}

export class FakeClock implements SessionClock {
  private t = 0;
  private seq = 0;
  private readonly timers = new Map<number, { at: number; fn: () => void }>();

  now(): number {
    return this.t;
  }

  setTimeout(fn: () => void, ms: number): unknown {
    const id = ++this.seq;
    this.timers.set(id, { at: this.t + Math.max(0, ms), fn });
    return id;
  }

  clearTimeout(handle: unknown): void {
    this.timers.delete(handle as number);
  }

  /** Moves time on by ms, running each timer that falls due at its time, settling promises after each. */
  async advance(ms: number): Promise<void> {
    const end = this.t + ms;
    for (;;) {
      await settle();
      let next: [number, { at: number; fn: () => void }] | undefined;
      for (const entry of this.timers) if (entry[1].at <= end && (next === undefined || entry[1].at < next[1].at || (entry[1].at === next[1].at && entry[0] < next[0]))) next = entry;
      if (next === undefined) break;
      this.timers.delete(next[0]);
      this.t = Math.max(this.t, next[1].at);
      next[1].fn();
    }
    this.t = end;
    await settle();
  }

  pending(): number {
    return this.timers.size;
  }
}

export interface MemoryNote {
  revision: number;
  draft: Draft;
  location: Place;
  trashed: boolean;
}

/** A note store in memory: saves land at once unless refusals are queued; `remote` changes the note as another device would. */
export class MemoryStore implements NoteStore {
  note: MemoryNote | undefined;
  unavailable: string | undefined;
  current = true;
  library_: SourceLibrary = { kind: "none" };
  readonly saves: { at: number; request: SaveRequest }[] = [];
  readonly refusals: string[] = [];
  readonly kept: KeepRequest[] = [];
  keeper = true;
  endSitting?: (sessionId: string) => void;
  private readonly watchers = new Set<() => void>();

  constructor(
    private readonly clock: { now(): number },
    note?: { revision?: number; draft?: Partial<Draft>; location?: Place; trashed?: boolean },
  ) {
    if (note !== undefined) {
      this.note = {
        revision: note.revision ?? 1,
        draft: cleanDraft({ title: note.draft?.title ?? "", content: note.draft?.content ?? "", properties: note.draft?.properties ?? {}, ...(note.draft?.heldFrontmatter !== undefined ? { heldFrontmatter: note.draft.heldFrontmatter } : {}) }),
        location: note.location ?? { folderId: null, libraryId: null },
        trashed: note.trashed ?? false,
      };
    }
  }

  isCurrent(): boolean {
    return this.current;
  }

  read(): Promise<StoreRead> {
    if (this.unavailable !== undefined) return Promise.resolve({ status: "unavailable", reason: this.unavailable });
    if (this.note === undefined) return Promise.resolve({ status: "unavailable", reason: "missing" });
    const n = this.note;
    return Promise.resolve({ status: "available", note: { document: { revision: n.revision, recordStatus: "stored", draft: cleanDraft(n.draft) }, location: { ...n.location }, trashed: n.trashed } });
  }

  save(request: SaveRequest): Promise<SaveOutcome> {
    this.saves.push({ at: this.clock.now(), request });
    const refusal = this.refusals.shift();
    if (refusal === "throw") return Promise.reject(new Error("the disk failed"));
    if (refusal !== undefined) return Promise.resolve({ status: "refused", reason: refusal });
    if (request.proto) {
      if (this.note !== undefined) return Promise.resolve({ status: "refused", reason: "exists" });
      this.note = { revision: 1, draft: cleanDraft(request.draft), location: { ...request.location }, trashed: false };
    } else {
      if (this.note === undefined) return Promise.resolve({ status: "refused", reason: "missing" });
      if (this.note.draft.content !== request.saved.draft.content) return Promise.resolve({ status: "refused", reason: "text_moved" });
      this.note = { ...this.note, revision: this.note.revision + 1, draft: cleanDraft(request.draft) };
    }
    return Promise.resolve({ status: "saved", revision: this.note.revision, mutationIds: ["m" + this.saves.length], effects: [] });
  }

  watch(_noteId: string, onChange: () => void): () => void {
    this.watchers.add(onChange);
    return () => void this.watchers.delete(onChange);
  }

  library(): SourceLibrary {
    return this.library_;
  }

  keep(request: KeepRequest): Promise<KeepAnswer> {
    if (!this.keeper) return Promise.resolve({ status: "rejected", reason: "not_kept" });
    this.kept.push(request);
    return Promise.resolve({ status: "kept", where: "rescued" });
  }

  /** Another device's change of the stored note; the session hears of it. */
  remote(change: Partial<Draft> & { trashed?: boolean }): void {
    if (this.note === undefined) throw new Error("no note");
    const { trashed, ...draft } = change;
    this.note = { ...this.note, revision: this.note.revision + 1, draft: cleanDraft({ ...this.note.draft, ...draft }), trashed: trashed ?? this.note.trashed };
    this.tell();
  }

  tell(): void {
    for (const w of [...this.watchers]) w();
  }
}

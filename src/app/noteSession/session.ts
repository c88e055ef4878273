// One open note's editing session: the draft, its saves, the merge of changes that arrive while
// it is open, and source mode. The session saves on its own (500 ms after typing stops, at the
// latest 3 s after the first unsaved edit), one save and one read at a time, never while an
// input is in progress, and never loses words: a draft it cannot save stays with it until it
// can, or is handed to the keeper.
//
//   open ──close()──► closing ──saved / discarded──► closed
//     ▲                  │
//     └── a "save" close that fails
//
// Single-threaded: the page's event loop. Timers come from the injected clock.

import { TEXT_MOVED } from "../../../shared/src/engine/model";
import { putOwn } from "../../../shared/src/engine/own";
import { noteFitsMaxBytes } from "../../../shared/src/noteSize";
import type { SessionClock } from "./clock";
import { cleanDraft, draftArg, draftsEqual, hintsArg, mergeDrafts } from "./draft";
import { heldSourceForm, readSource, sourceOf } from "./source";
import type { NoteStore, SaveOutcome, StoreRead } from "./store";
import { REASONS, type AcceptedSave, type Availability, type CloseAnswer, type Draft, type KeepAnswer, type NoteDocument, type OpAnswer, type Place, type PropertyHints, type PropertyMap, type SessionScope, type SessionSnapshot } from "./types";

export const SAVE_IDLE_MS = 500;
export const SAVE_LATEST_MS = 3_000;
export const RETRY_FIRST_MS = 1_000;
export const RETRY_MOST_MS = 30_000;
/** Saves refused with one of these are tried again after a growing wait. */
export const RETRY_LATER = new Set(["device_full", "body_unavailable", "loading", "offline", "unavailable", "exists"]);
/** Saves refused with one of these read the stored note again and are tried again at once (twice at most). */
export const RETRY_AT_ONCE = new Set([TEXT_MOVED, "needs_base"]);
const AT_ONCE_MOST = 2;
/** A note that became unreadable for one of these keeps its unsaved words on the device. */
const KEEP_WHEN_GONE = new Set(["no_grant", "missing"]);

/** The wait before the n-th retry (n from 1): 1 s doubling, at most 30 s. */
export function retryDelay(failures: number): number {
  return Math.min(RETRY_MOST_MS, RETRY_FIRST_MS * 2 ** Math.max(0, failures - 1));
}

/** The words a page leaves when it goes: what an exit draft holds. */
export interface LeftWords {
  sessionId: string;
  noteId: string;
  draftVersion: number;
  base: NoteDocument;
  draft: Draft;
  hints: PropertyHints;
  source?: string;
  place: Place;
  proto?: true;
}

export interface SessionOptions {
  sessionId: string;
  noteId: string;
  scope: SessionScope;
  store: NoteStore;
  clock: SessionClock;
  /** The stored note as first read; or, for a new note, its place and first draft. */
  start: { kind: "stored"; note: { document: NoteDocument; location: Place; trashed: boolean } } | { kind: "proto"; location: Place; draft: Draft };
  /** Told after every landed save (the exit drafts up to that version can go). */
  onSaved?: (draftVersion: number) => void;
}

type Listener = (snapshot: SessionSnapshot) => void;

export class NoteSession {
  readonly sessionId: string;
  readonly noteId: string;
  readonly scope: SessionScope;
  private readonly store: NoteStore;
  private readonly clock: SessionClock;
  private readonly onSaved: ((draftVersion: number) => void) | undefined;

  private phase: SessionSnapshot["phase"] = "open";
  private recordStatus: "stored" | "proto";
  private location: Place;
  private draft: Draft;
  /** Produces the body on demand after `markBodyEdited`, until the draft is next read. */
  private bodyProducer: (() => string) | undefined;
  /** The stored note last known. */
  private savedDoc: NoteDocument;
  /** The stored note the draft began from; it differs from savedDoc only while source mode held an edit over a change that arrived. */
  private base: NoteDocument;
  private draftVersion = 0;
  private savedVersion = 0;
  private saving: Promise<void> | undefined;
  private timer: unknown;
  private timerAt: number | undefined;
  private firstUnsavedAt: number | undefined;
  private retryAt: number | undefined;
  private failures = 0;
  /** A save was refused for good: no further save goes until the next edit or change. */
  private stalled = false;
  private error: string | undefined;
  private readonly acceptedSaves: AcceptedSave[] = [];
  private bodyRevision = 0;
  private sourceDraft: string | undefined;
  private sourceError: string | undefined;
  private availability: Availability = { status: "writable" };
  private inputs = 0;
  private reading: Promise<void> | undefined;
  private readWanted = false;
  /** Counts the saves begun; a read that a save overtook answers for the note as it was before that save. */
  private savesBegun = 0;
  private hints: PropertyHints = {};
  private unwatch: (() => void) | undefined;
  /** The ids of this note's refused changes whose words Rescued holds. */
  private rescuedChanges: ReadonlySet<string> = new Set();
  /** The draft version last handed to the keeper while the note was gone; and the wait before the next. */
  private keptVersion = -1;
  private keepTimer: unknown;
  private keeping: Promise<void> | undefined;
  private readonly listeners = new Set<Listener>();
  private snapshot: SessionSnapshot | undefined;

  constructor(options: SessionOptions) {
    this.sessionId = options.sessionId;
    this.noteId = options.noteId;
    this.scope = Object.freeze({ ...options.scope });
    this.store = options.store;
    this.clock = options.clock;
    this.onSaved = options.onSaved;
    if (options.start.kind === "stored") {
      const { document, location, trashed } = options.start.note;
      this.recordStatus = "stored";
      this.location = { ...location };
      this.savedDoc = document;
      this.base = document;
      this.draft = cleanDraft(document.draft);
      if (trashed) this.availability = { status: "unavailable", reason: "trashed" };
    } else {
      this.recordStatus = "proto";
      this.location = { ...options.start.location };
      const empty: Draft = { title: "", content: "", properties: {} };
      this.savedDoc = { revision: 0, recordStatus: "proto", draft: empty };
      this.base = this.savedDoc;
      this.draft = cleanDraft(options.start.draft);
      if (!draftsEqual(this.draft, empty)) this.draftVersion = 1;
    }
    const unwatchNote = this.store.watch(this.noteId, () => this.requestRead());
    const unwatchRescued = this.store.watchRescued?.(this.noteId, (ids) => {
      this.rescuedChanges = new Set(ids);
      this.changed();
    });
    this.unwatch = () => {
      unwatchNote();
      unwatchRescued?.();
    };
  }

  // ---- Reading the state ---------------------------------------------------------------

  private get dirty(): boolean {
    return this.draftVersion !== this.savedVersion;
  }

  getSnapshot = (): SessionSnapshot => {
    if (this.snapshot === undefined) {
      const s: SessionSnapshot = {
        sessionId: this.sessionId,
        noteId: this.noteId,
        scope: this.scope,
        phase: this.phase,
        recordStatus: this.recordStatus,
        location: { ...this.location },
        draft: cleanDraft(this.draft),
        saved: cleanDraft(this.savedDoc.draft),
        draftVersion: this.draftVersion,
        savedVersion: this.savedVersion,
        dirty: this.dirty,
        saving: this.saving !== undefined,
        saveScheduled: this.timer !== undefined,
        accepted: [...this.acceptedSaves],
        bodyRevision: this.bodyRevision,
        availability: { ...this.availability },
      };
      if (this.error !== undefined) s.error = this.error;
      if (this.sourceDraft !== undefined) s.sourceDraft = this.sourceDraft;
      if (this.sourceError !== undefined) s.sourceError = this.sourceError;
      if (this.lastSaveRescued()) s.rescuedWords = true;
      this.snapshot = Object.freeze(s);
    }
    return this.snapshot;
  };

  /** Whether the words of the last landed save were refused by the shelf and are in Rescued now. */
  private lastSaveRescued(): boolean {
    const last = this.acceptedSaves[this.acceptedSaves.length - 1];
    return last !== undefined && last.mutationIds.some((id) => this.rescuedChanges.has(id));
  }

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  private changed(): void {
    this.snapshot = undefined;
    if (this.listeners.size === 0) return;
    const snap = this.getSnapshot();
    for (const l of [...this.listeners]) {
      try {
        l(snap);
      } catch (e) {
        console.error("[editor] a session listener failed", e);
      }
    }
  }

  /** Whether nothing waits: not dirty, not saving, nothing scheduled. */
  get clean(): boolean {
    return !this.dirty && this.saving === undefined && this.timer === undefined;
  }

  get hasError(): boolean {
    return this.error !== undefined || this.sourceError !== undefined;
  }

  get isOpen(): boolean {
    return this.phase === "open";
  }

  /** The draft with a pending body edit read in. */
  private current(): Draft {
    if (this.bodyProducer !== undefined) {
      const produce = this.bodyProducer;
      this.bodyProducer = undefined;
      this.draft = { ...this.draft, content: produce() };
    }
    return this.draft;
  }

  // ---- Gates ---------------------------------------------------------------------------

  private gate(): OpAnswer | undefined {
    if (this.phase !== "open") return { status: "rejected", reason: REASONS.closed };
    if (!this.store.isCurrent()) return { status: "rejected", reason: REASONS.stale };
    if (this.availability.status === "unavailable") return { status: "rejected", reason: this.availability.reason };
    return undefined;
  }

  /**
   * Whether the note went away under the session (gone, or no longer readable) with a keeper to
   * hand words to: edits are still taken then, and kept instead of saved. The editor turns
   * read-only once it hears, but keys already on their way land first and are the person's words.
   */
  private keepsWhenGone(): boolean {
    return this.phase !== "closed" && this.availability.status === "unavailable" && KEEP_WHEN_GONE.has(this.availability.reason) && this.store.keep !== undefined && this.store.isCurrent();
  }

  /** The gate of an edit: open, and writable or gone with a keeper. */
  private editGate(): OpAnswer | undefined {
    return this.phase === "open" && this.keepsWhenGone() ? undefined : this.gate();
  }

  /** Keeps the current draft unless that version was kept already; resolves once it was tried. */
  private keepNow(): Promise<void> {
    if (this.keepTimer !== undefined) this.clock.clearTimeout(this.keepTimer);
    this.keepTimer = undefined;
    if (this.keeping !== undefined) return this.keeping.then(() => this.keepNow());
    if (this.keptVersion === this.draftVersion || !this.keepsWhenGone()) return Promise.resolve();
    const version = this.draftVersion;
    this.keeping = this.keepDraft(this.current())
      .then((kept) => {
        if (kept.status === "kept") this.keptVersion = version;
      })
      .finally(() => {
        this.keeping = undefined;
      });
    return this.keeping;
  }

  private scheduleKeep(): void {
    if (this.keepTimer !== undefined || !this.keepsWhenGone()) return;
    this.keepTimer = this.clock.setTimeout(() => {
      this.keepTimer = undefined;
      void this.keepNow();
    }, SAVE_IDLE_MS);
  }

  /** Whether a save may run: writable, or a note in the trash whose unsaved words still go. */
  private canSave(): boolean {
    return this.availability.status === "writable" || this.availability.reason === "trashed";
  }

  // ---- Edits ---------------------------------------------------------------------------

  private edited(): void {
    this.stalled = false;
    this.draftVersion++;
    if (this.firstUnsavedAt === undefined) this.firstUnsavedAt = this.clock.now();
    this.schedule();
    this.scheduleKeep();
    this.changed();
  }

  /** Marks an input in progress (a composition, a running gesture); saves and reads wait until every input ended. */
  beginInput = (): (() => void) => {
    this.inputs++;
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      this.inputs--;
      if (this.inputs === 0) {
        this.pumpReads();
        this.schedule();
      }
    };
  };

  /** Records a body edit; the text is produced when the draft is next read. */
  markBodyEdited = (produce: () => string): OpAnswer => {
    const refused = this.editGate();
    if (refused !== undefined) return refused;
    if (this.sourceDraft !== undefined) return { status: "rejected", reason: REASONS.sourceOpen };
    if (typeof produce !== "function") return { status: "rejected", reason: REASONS.badArgs };
    this.bodyProducer = produce;
    this.edited();
    return { status: "updated" };
  };

  replaceDraft = (raw: unknown, rawHints?: unknown): OpAnswer => {
    const refused = this.editGate();
    if (refused !== undefined) return refused;
    const draft = draftArg(raw);
    const hints = hintsArg(rawHints);
    if (draft === undefined || hints === undefined) return { status: "rejected", reason: REASONS.badArgs };
    if (this.sourceError !== undefined) return { status: "rejected", reason: this.sourceError };
    this.takeHints(hints);
    if (draftsEqual(this.current(), draft)) return { status: "unchanged" };
    this.draft = draft;
    this.edited();
    return { status: "updated" };
  };

  replaceExtraProperties = (raw: unknown, rawHints?: unknown): OpAnswer => {
    const refused = this.gate();
    if (refused !== undefined) return refused;
    const hints = hintsArg(rawHints);
    const incoming = draftArg({ title: "", content: "", properties: raw });
    if (incoming === undefined || hints === undefined) return { status: "rejected", reason: REASONS.badArgs };
    if (this.location.libraryId !== null && this.store.library(this.location).kind === "unreadable") return { status: "rejected", reason: REASONS.libraryUnreadable };
    this.takeHints(hints);
    const now = this.current();
    const properties: PropertyMap = { ...now.properties };
    for (const key of Object.keys(incoming.properties)) putOwn(properties, key, incoming.properties[key]);
    const next = { ...now, properties };
    if (draftsEqual(now, next)) return { status: "unchanged" };
    this.draft = next;
    this.edited();
    return { status: "updated" };
  };

  private takeHints(hints: PropertyHints): void {
    for (const key of Object.keys(hints)) putOwn(this.hints, key, hints[key] as PropertyHints[string]);
  }

  readDraft = (): Draft => cleanDraft(this.current());

  readSource = (which: "draft" | "saved" = "draft"): string => {
    const library = this.store.library(this.location);
    if (which === "saved") return sourceOf(this.savedDoc.draft, library);
    return this.sourceDraft ?? sourceOf(this.current(), library);
  };

  replaceSource = (text: unknown): OpAnswer => {
    const refused = this.editGate();
    if (refused !== undefined) return refused;
    if (typeof text !== "string") return { status: "rejected", reason: REASONS.badArgs };
    this.sourceDraft = text;
    const read = readSource(text, this.current(), this.store.library(this.location));
    if (read.status === "rejected") {
      this.sourceError = read.reason;
      this.error = read.reason;
      this.cancelTimer();
      this.changed();
      return { status: "rejected", reason: read.reason };
    }
    const hadError = this.sourceError !== undefined;
    this.sourceError = undefined;
    if (hadError && this.error !== undefined && !RETRY_LATER.has(this.error)) this.error = undefined;
    if (draftsEqual(this.draft, read.draft)) {
      this.changed();
      if (hadError) this.schedule();
      return { status: "unchanged" };
    }
    this.draft = read.draft;
    this.edited();
    return { status: "updated" };
  };

  leaveSource = (): OpAnswer => {
    if (this.phase !== "open") return { status: "rejected", reason: REASONS.closed };
    if (this.sourceError !== undefined) return { status: "rejected", reason: this.sourceError };
    if (this.inputs > 0) return { status: "rejected", reason: REASONS.input };
    if (this.sourceDraft === undefined) return { status: "unchanged" };
    this.sourceDraft = undefined;
    this.changed();
    return { status: "updated" };
  };

  /** An older version brought into the draft: what the draft and its source would be. */
  planVersionRestore = (raw: unknown): { status: "ready"; draft: Draft; source: string } | { status: "rejected"; reason: string } => {
    const refused = this.gate();
    if (refused !== undefined) return refused as { status: "rejected"; reason: string };
    if (this.inputs > 0) return { status: "rejected", reason: REASONS.input };
    const version = draftArg(raw);
    if (version === undefined) return { status: "rejected", reason: REASONS.badArgs };
    if (!noteFitsMaxBytes(version.content)) return { status: "rejected", reason: REASONS.tooLarge };
    return { status: "ready", draft: version, source: sourceOf(version, this.store.library(this.location)) };
  };

  /** Moves a new note not made yet to another folder. */
  setProtoDestination = (folderId: unknown): OpAnswer => {
    const refused = this.gate();
    if (refused !== undefined) return refused;
    if (folderId !== null && typeof folderId !== "string") return { status: "rejected", reason: REASONS.badArgs };
    if (this.recordStatus === "stored") return { status: "rejected", reason: REASONS.storedNote };
    if (this.saving !== undefined) return { status: "rejected", reason: REASONS.unsavedDraft };
    if (this.location.folderId === folderId) return { status: "unchanged" };
    this.location = { folderId, libraryId: null };
    this.changed();
    return { status: "updated" };
  };

  /** Keeps the given draft on the device when the session cannot save it. */
  keepDraft = async (raw: unknown): Promise<KeepAnswer> => {
    const draft = draftArg(raw);
    if (draft === undefined) return { status: "rejected", reason: REASONS.badArgs };
    if (this.availability.status === "writable") return { status: "rejected", reason: REASONS.writable };
    if (this.store.keep === undefined) return { status: "rejected", reason: REASONS.noKeeper };
    const reason = this.availability.reason;
    try {
      const kept = await this.store.keep({ noteId: this.noteId, draft, place: { ...this.location }, reason, ...(this.recordStatus === "proto" ? { neverMade: true } : {}) });
      if (kept.status === "kept") {
        this.availability = { ...this.availability, rescued: true };
        this.changed();
      }
      return kept;
    } catch {
      return { status: "rejected", reason: REASONS.notKept };
    }
  };

  // ---- Saving --------------------------------------------------------------------------

  private cancelTimer(): void {
    if (this.timer !== undefined) this.clock.clearTimeout(this.timer);
    this.timer = undefined;
    this.timerAt = undefined;
  }

  /** Schedules a save for the shorter of 500 ms and what is left of 3 s since the first unsaved edit (never sooner than a retry's wait). */
  private schedule(): void {
    if (this.phase === "closed" || this.stalled || this.inputs > 0 || !this.canSave() || !this.dirty || this.saving !== undefined || this.sourceError !== undefined) return;
    const now = this.clock.now();
    const first = this.firstUnsavedAt ?? now;
    let at = now + Math.min(SAVE_IDLE_MS, Math.max(0, SAVE_LATEST_MS - (now - first)));
    if (this.retryAt !== undefined) at = Math.max(at, this.retryAt);
    if (this.timer !== undefined && this.timerAt === at) return;
    this.cancelTimer();
    this.timerAt = at;
    this.timer = this.clock.setTimeout(() => {
      this.timer = undefined;
      this.timerAt = undefined;
      void this.save();
    }, at - now);
  }

  /** Runs a save now (after the running one); resolves when it ended. */
  private save(): Promise<void> {
    if (this.saving !== undefined) return this.saving.then(() => this.save());
    if (this.phase === "closed" || this.inputs > 0 || !this.canSave() || !this.dirty) return Promise.resolve();
    if (this.sourceError !== undefined) {
      this.error = this.sourceError;
      this.changed();
      return Promise.resolve();
    }
    this.cancelTimer();
    this.savesBegun++;
    const run = this.saveOnce().finally(() => {
      this.saving = undefined;
      this.changed();
      this.pumpReads();
      this.schedule();
    });
    this.saving = run;
    this.changed();
    return run;
  }

  private async saveOnce(): Promise<void> {
    for (let atOnce = 0; ; atOnce++) {
      // A draft whose base fell behind the stored note (source mode held an edit over a change
      // that arrived) merges with the stored note before it goes.
      if (this.base !== this.savedDoc && !draftsEqual(this.base.draft, this.savedDoc.draft)) {
        const merged = mergeDrafts(this.base.draft, this.current(), this.savedDoc.draft);
        if (merged.status === "too_large") this.error = REASONS.tooLarge;
        else this.takeMerged(merged.draft);
      }
      this.base = this.savedDoc;
      const version = this.draftVersion;
      const sent = cleanDraft(this.current());
      if (draftsEqual(sent, this.savedDoc.draft) && this.recordStatus === "stored") {
        this.savedVersion = version;
        this.firstUnsavedAt = undefined;
        return;
      }
      this.firstUnsavedAt = undefined;
      const outcome = await this.sendSave(version, sent);
      if (this.phase === "closed") return;
      if (outcome.status === "saved") {
        this.landed(version, sent, outcome);
        return;
      }
      this.error = outcome.reason;
      if (this.firstUnsavedAt === undefined) this.firstUnsavedAt = this.clock.now();
      if (RETRY_AT_ONCE.has(outcome.reason) && atOnce < AT_ONCE_MOST) {
        await this.readNow();
        continue;
      }
      if (outcome.reason !== REASONS.stale && (RETRY_LATER.has(outcome.reason) || (outcome as { threw?: true }).threw === true || RETRY_AT_ONCE.has(outcome.reason))) {
        this.failures++;
        this.retryAt = this.clock.now() + retryDelay(this.failures);
      } else this.stalled = true;
      return;
    }
  }

  private async sendSave(version: number, sent: Draft): Promise<SaveOutcome | { status: "refused"; reason: string; threw: true }> {
    try {
      return await this.store.save({
        sessionId: this.sessionId,
        noteId: this.noteId,
        draftVersion: version,
        proto: this.recordStatus === "proto",
        location: { ...this.location },
        saved: this.savedDoc,
        draft: sent,
        hints: { ...this.hints },
      });
    } catch (e) {
      const reason = e instanceof Error && e.message !== "" ? e.message : "save_failed";
      return { status: "refused", reason, threw: true };
    }
  }

  private landed(version: number, sent: Draft, outcome: Extract<SaveOutcome, { status: "saved" }>): void {
    const doc: NoteDocument = { revision: outcome.revision ?? this.savedDoc.revision, recordStatus: "stored", draft: sent };
    this.savedDoc = doc;
    this.base = doc;
    this.recordStatus = "stored";
    this.savedVersion = version;
    this.failures = 0;
    this.retryAt = undefined;
    this.error = undefined;
    if (this.draftVersion !== version && this.firstUnsavedAt === undefined) this.firstUnsavedAt = this.clock.now();
    this.acceptedSaves.push({ draftVersion: version, mutationIds: [...outcome.mutationIds], effects: [...outcome.effects] });
    try {
      this.onSaved?.(version);
    } catch (e) {
      console.error("[editor] after a save", e);
    }
  }

  /** A merged draft taken in: the editor applies the body's difference. */
  private takeMerged(merged: Draft): void {
    const now = this.current();
    if (draftsEqual(now, merged)) return;
    if (merged.content !== now.content) this.bodyRevision++;
    this.draft = merged;
    this.draftVersion++;
    if (this.sourceDraft !== undefined && this.sourceError === undefined) this.sourceDraft = sourceOf(merged, this.store.library(this.location));
  }

  /** Saves now; answers how it went. */
  flush = async (): Promise<OpAnswer> => {
    if (this.phase === "closed") return { status: "rejected", reason: REASONS.closed };
    if (!this.store.isCurrent()) return { status: "rejected", reason: REASONS.stale };
    if (this.sourceError !== undefined) return { status: "rejected", reason: this.sourceError };
    if (this.saving !== undefined) await this.saving.catch(() => undefined);
    if (!this.dirty) return { status: "unchanged" };
    if (this.keepsWhenGone()) {
      await this.keepNow();
      return this.keptVersion === this.draftVersion ? { status: "updated" } : { status: "rejected", reason: REASONS.notKept };
    }
    if (!this.canSave()) return { status: "rejected", reason: this.availability.status === "unavailable" ? this.availability.reason : REASONS.closed };
    if (this.inputs > 0) return { status: "rejected", reason: REASONS.input };
    this.retryAt = undefined;
    await this.save();
    if (this.dirty) return { status: "rejected", reason: this.error ?? this.sourceError ?? "unsaved" };
    return { status: "updated" };
  };

  // ---- Incoming changes ----------------------------------------------------------------

  private requestRead(): void {
    this.readWanted = true;
    this.pumpReads();
  }

  /** One read at a time, repeated while changes keep coming; never during an input or a save. */
  private pumpReads(): void {
    if (!this.readWanted || this.reading !== undefined || this.saving !== undefined || this.inputs > 0 || this.phase === "closed") return;
    this.readWanted = false;
    this.reading = this.readOnce().finally(() => {
      this.reading = undefined;
      this.pumpReads();
      this.schedule();
    });
  }

  /** Reads now (inside a save: the save waits on it). */
  private async readNow(): Promise<void> {
    if (this.reading !== undefined) await this.reading;
    await this.readOnce();
  }

  private async readOnce(): Promise<void> {
    const saves = this.savesBegun;
    let read: StoreRead;
    try {
      read = await this.store.read(this.noteId);
    } catch (e) {
      read = { status: "unavailable", reason: e instanceof Error && e.message !== "" ? e.message : "read_failed" };
    }
    if (this.phase === "closed") return;
    if (this.savesBegun !== saves) {
      // A save began while this read was under way: what it read may be the note before that
      // save, and taken now it would put back words typed since (a key lost mid-sentence). Read
      // again once the save is over.
      this.readWanted = true;
      return;
    }
    this.applyRead(read);
    this.changed();
  }

  private applyRead(read: StoreRead): void {
    this.stalled = false;
    if (read.status === "unavailable") {
      if (this.recordStatus === "proto" && read.reason === "missing") return;
      const rescued = this.availability.rescued;
      this.availability = { status: "unavailable", reason: read.reason, ...(rescued === true ? { rescued } : {}) };
      if (KEEP_WHEN_GONE.has(read.reason) && this.dirty) void this.keepNow();
      return;
    }
    const { document, location, trashed } = read.note;
    this.location = { ...location };
    this.recordStatus = document.recordStatus;
    this.availability = trashed ? { status: "unavailable", reason: "trashed" } : { status: "writable" };
    const theirs = document.draft;
    if (draftsEqual(theirs, this.savedDoc.draft)) {
      const base = this.base === this.savedDoc;
      this.savedDoc = { ...this.savedDoc, revision: document.revision, recordStatus: document.recordStatus };
      if (base) this.base = this.savedDoc;
      return;
    }
    if (this.sourceDraft !== undefined && this.dirty) {
      // Source mode holds an edit: only the saved state moves; the save merges over it.
      this.savedDoc = document;
      return;
    }
    const mine = this.current();
    if (!this.dirty) {
      this.savedDoc = document;
      this.base = document;
      if (!draftsEqual(mine, theirs)) {
        if (mine.content !== theirs.content) this.bodyRevision++;
        this.draft = cleanDraft(theirs);
        this.draftVersion++;
        this.savedVersion = this.draftVersion;
      }
      this.sourceDraft = undefined;
      return;
    }
    const merged = mergeDrafts(this.base.draft, mine, theirs);
    this.savedDoc = document;
    this.base = document;
    if (merged.status === "too_large") {
      this.error = REASONS.tooLarge;
      return;
    }
    this.takeMerged(merged.draft);
    if (draftsEqual(this.draft, theirs)) this.savedVersion = this.draftVersion;
  }

  /** Reads the stored note again; resolves once read. */
  refresh = async (): Promise<OpAnswer> => {
    if (this.phase === "closed") return { status: "rejected", reason: REASONS.closed };
    this.requestRead();
    while (this.reading !== undefined) await this.reading;
    return { status: "updated" };
  };

  // ---- Leaving -------------------------------------------------------------------------

  /** What the session would leave if the page went now: undefined when nothing is unsaved. */
  leftWords(): LeftWords | undefined {
    const sourceHeld = this.sourceError !== undefined && this.sourceDraft !== undefined;
    if (this.phase === "closed" || (!this.dirty && !sourceHeld)) return undefined;
    const out: LeftWords = {
      sessionId: this.sessionId,
      noteId: this.noteId,
      draftVersion: this.draftVersion,
      base: this.base,
      draft: cleanDraft(this.current()),
      hints: { ...this.hints },
      place: { ...this.location },
    };
    if (sourceHeld) out.source = this.sourceDraft;
    if (this.recordStatus === "proto") out.proto = true;
    return out;
  }

  /** The text a page keeps of a source edit that cannot be read, as body text. */
  heldSource(): string | undefined {
    return this.sourceError !== undefined && this.sourceDraft !== undefined ? heldSourceForm(this.sourceDraft) : undefined;
  }

  close = async (disposition: "save" | "discard-draft" = "save"): Promise<CloseAnswer> => {
    if (this.phase === "closed") return { status: "closed", disposition: disposition === "save" ? "saved" : "discarded-draft", accepted: [...this.acceptedSaves] };
    this.phase = "closing";
    this.cancelTimer();
    this.changed();
    if (this.saving !== undefined) await this.saving.catch(() => undefined);
    if (disposition === "save") {
      // Words typed after the note went are kept before anything else is decided.
      if (this.dirty && this.keepsWhenGone()) await this.keepNow();
      if (this.dirty) {
        const refusal = this.sourceError ?? (this.canSave() ? undefined : this.availability.status === "unavailable" ? this.availability.reason : undefined);
        if (refusal === undefined) {
          this.phase = "open";
          this.retryAt = undefined;
          await this.save();
        }
        if (this.dirty) {
          this.phase = "open";
          this.changed();
          this.schedule();
          return { status: "rejected", reason: refusal ?? this.error ?? "unsaved" };
        }
      }
    } else {
      this.draft = cleanDraft(this.savedDoc.draft);
      this.bodyProducer = undefined;
      this.sourceDraft = undefined;
      this.sourceError = undefined;
      this.savedVersion = this.draftVersion;
    }
    this.phase = "closed";
    this.cancelTimer();
    if (this.keepTimer !== undefined) this.clock.clearTimeout(this.keepTimer);
    this.keepTimer = undefined;
    this.unwatch?.();
    this.unwatch = undefined;
    this.store.endSitting?.(this.sessionId);
    this.changed();
    return { status: "closed", disposition: disposition === "save" ? "saved" : "discarded-draft", accepted: [...this.acceptedSaves] };
  };
}

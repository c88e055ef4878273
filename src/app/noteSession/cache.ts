// The page's editing sessions, shared per account, generation, shelf and note: opening a note
// that has an open session answers the same one. A session without viewers is leaving; once it is
// clean its sitting ends. At most 8 sessions without viewers, open, clean and without error are
// kept; beyond that the least recently used close with "save". Each open session holds its
// sitting lock, and its words are written as an exit draft when the page is hidden or leaves.
//
// Single-threaded: the page's event loop.

import type { SessionClock } from "./clock";
import type { ExitDrafts } from "./exitDrafts";
import { sittingLockName, type PageLocks } from "./locks";
import { NoteSession } from "./session";
import type { NoteStore } from "./store";
import type { Draft, Place, SessionScope } from "./types";

export const IDLE_KEPT = 8;

export type OpenAnswer = { status: "opened"; session: NoteSession } | { status: "rejected"; reason: string };

export interface NoteSessionsDeps {
  clock: SessionClock;
  locks: PageLocks;
  exitDrafts?: ExitDrafts;
  /** The note store of a shelf for sessions begun under the scope. */
  storeFor: (scope: SessionScope) => NoteStore;
  newId: () => string;
}

interface Entry {
  key: string;
  session: NoteSession;
  store: NoteStore;
  viewers: number;
  usedAt: number;
  releaseLock: () => void;
  stop: () => void;
  sittingEnded: boolean;
  /** A session nobody viewed yet (just opened) is not leaving. */
  viewed: boolean;
}

function keyOf(scope: SessionScope, noteId: string): string {
  return JSON.stringify([scope.accountId, scope.generation, scope.shelfId, noteId]);
}

export class NoteSessions {
  private readonly entries = new Map<string, Entry>();
  private readonly bySession = new Map<NoteSession, Entry>();
  private use = 0;

  constructor(private readonly deps: NoteSessionsDeps) {}

  private add(key: string, session: NoteSession, store: NoteStore): Entry {
    const entry: Entry = { key, session, store, viewers: 0, usedAt: ++this.use, releaseLock: this.deps.locks.hold(sittingLockName(session.sessionId)), stop: () => undefined, sittingEnded: false, viewed: false };
    entry.stop = session.subscribe((snap) => {
      if (snap.phase === "closed") this.drop(entry);
      else if (entry.viewers === 0 && entry.viewed) this.leaving(entry);
    });
    this.entries.set(key, entry);
    this.bySession.set(session, entry);
    return entry;
  }

  private drop(entry: Entry): void {
    if (this.entries.get(entry.key) !== entry) return;
    this.entries.delete(entry.key);
    this.bySession.delete(entry.session);
    entry.stop();
    entry.releaseLock();
  }

  /** A session without viewers: once clean its sitting ends, and the idle ones beyond 8 close. */
  private leaving(entry: Entry): void {
    if (!entry.session.clean || entry.sittingEnded) return;
    entry.sittingEnded = true;
    entry.store.endSitting?.(entry.session.sessionId);
    this.prune();
  }

  private prune(): void {
    const idle = [...this.entries.values()].filter((e) => e.viewers === 0 && e.session.isOpen && e.session.clean && !e.session.hasError).sort((a, b) => a.usedAt - b.usedAt);
    for (const e of idle.slice(0, Math.max(0, idle.length - IDLE_KEPT))) void e.session.close("save");
  }

  /** The open session of a note under the scope, if any. */
  find(scope: SessionScope, noteId: string): NoteSession | undefined {
    return this.entries.get(keyOf(scope, noteId))?.session;
  }

  /** Opens the note's session (the same one while it is open). */
  async open(scope: SessionScope, noteId: string): Promise<OpenAnswer> {
    const key = keyOf(scope, noteId);
    const had = this.entries.get(key);
    if (had !== undefined && had.session.isOpen) {
      had.usedAt = ++this.use;
      return { status: "opened", session: had.session };
    }
    const store = this.deps.storeFor(scope);
    if (!store.isCurrent()) return { status: "rejected", reason: "stale_session" };
    const read = await store.read(noteId);
    if (read.status === "unavailable") return { status: "rejected", reason: read.reason };
    // Another open may have made it while the note was read.
    const again = this.entries.get(key);
    if (again !== undefined && again.session.isOpen) return { status: "opened", session: again.session };
    const session = this.make(scope, noteId, store, { kind: "stored", note: read.note });
    return { status: "opened", session };
  }

  /** Begins a new note's session in a place (under the given id, else a new one); the note is made by its first save. An open session of that id is answered as it is. */
  begin(scope: SessionScope, place: Place, draft: Draft, noteId: string = this.deps.newId()): NoteSession {
    const had = this.entries.get(keyOf(scope, noteId));
    if (had !== undefined && had.session.isOpen) return had.session;
    const store = this.deps.storeFor(scope);
    return this.make(scope, noteId, store, { kind: "proto", location: place, draft });
  }

  private make(scope: SessionScope, noteId: string, store: NoteStore, start: ConstructorParameters<typeof NoteSession>[0]["start"]): NoteSession {
    const sessionId = this.deps.newId();
    const exits = this.deps.exitDrafts;
    const session = new NoteSession({
      sessionId,
      noteId,
      scope,
      store,
      clock: this.deps.clock,
      start,
      onSaved: exits === undefined ? undefined : (version) => void exits.saved(scope.shelfId, sessionId, version),
    });
    this.add(keyOf(scope, noteId), session, store);
    return session;
  }

  /** A viewer of the session (a page showing it); answers its end. */
  attach(session: NoteSession): () => void {
    const entry = this.bySession.get(session);
    if (entry === undefined) return () => undefined;
    entry.viewers++;
    entry.viewed = true;
    entry.usedAt = ++this.use;
    entry.sittingEnded = false;
    let done = false;
    return () => {
      if (done) return;
      done = true;
      entry.viewers--;
      entry.usedAt = ++this.use;
      if (entry.viewers === 0) this.leaving(entry);
    };
  }

  /** Whether this page holds the session. */
  holds(sessionId: string): boolean {
    for (const e of this.entries.values()) if (e.session.sessionId === sessionId) return true;
    return false;
  }

  sessions(shelfId?: string): NoteSession[] {
    return [...this.entries.values()].map((e) => e.session).filter((s) => shelfId === undefined || s.scope.shelfId === shelfId);
  }

  /** Writes the words of every session with unsaved words as exit drafts; answers whether all were written. */
  async writeExitDrafts(): Promise<boolean> {
    const exits = this.deps.exitDrafts;
    const byShelf = new Map<string, ReturnType<NoteSession["leftWords"]>[]>();
    for (const s of this.sessions()) {
      const words = s.leftWords();
      if (words === undefined) continue;
      const list = byShelf.get(s.scope.shelfId) ?? [];
      list.push(words);
      byShelf.set(s.scope.shelfId, list);
    }
    if (byShelf.size === 0) return true;
    if (exits === undefined) return false;
    let all = true;
    for (const [shelfId, list] of byShelf) if (!(await exits.write(shelfId, list.filter((w) => w !== undefined)))) all = false;
    return all;
  }

  /** Whether any session holds words not yet saved. */
  unsaved(): boolean {
    return this.sessions().some((s) => s.leftWords() !== undefined);
  }

  /** The close handshake: every dirty session saves, and what is still unsaved is written as exit drafts. */
  async leave(): Promise<void> {
    await Promise.all(this.sessions().map((s) => s.flush().catch(() => undefined)));
    await this.writeExitDrafts();
  }
}

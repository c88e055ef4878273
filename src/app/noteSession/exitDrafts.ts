// Words a page leaves: when a page is hidden or closes with unsaved words, every open session
// writes them to the device's exit-draft store and other pages of the account are told to look.
// Before a note's editor opens, and when that message arrives for a loaded shelf, the shelf's
// exit drafts of sessions this page does not hold are saved on behalf of their session, each
// only when its sitting lock comes within 1 second (a page still holding it keeps its words).
// What cannot be saved for good goes to the refused-words keeper; what may be saved later
// ("stale_session", "loading", "body_unavailable") stays for the next open.
//
// Single-threaded: the page's event loop.

import type { AppDb } from "../../lib/appDb";
import { req } from "../../lib/engine/idb/idb";
import { cleanDraft, draftArg, draftsEqual, hintsArg, mergeDrafts } from "./draft";
import { sittingLockName, type PageLocks } from "./locks";
import type { LeftWords } from "./session";
import type { KeepRequest, NoteStore, SaveOutcome } from "./store";
import type { KeepAnswer, NoteDocument, Place } from "./types";

export const EXIT_DRAFTS = "exitDrafts";
export const LOCK_WAIT_MS = 1_000;
/** Refusals that leave an exit draft for the next open. */
const LEAVE_FOR_LATER = new Set(["stale_session", "loading", "body_unavailable"]);

/** An exit draft as stored: the words a session left, keyed by shelf and session. */
export interface ExitDraft extends LeftWords {
  shelfId: string;
  key: string;
  at: number;
}

export type Handled = { sessionId: string; outcome: "saved" | "kept" | "left" | "busy" | "held_here"; reason?: string };

export interface ExitDraftDeps {
  db: (shelfId: string) => AppDb | undefined;
  locks: PageLocks;
  now: () => number;
  /** Tells other pages of the account to look at a shelf's exit drafts. */
  tell?: (shelfId: string) => void;
}

/** Reads a stored value back as an exit draft; undefined when it is not one (a damaged entry is left alone). */
export function exitDraftOf(value: unknown): ExitDraft | undefined {
  if (typeof value !== "object" || value === null) return undefined;
  const v = value as Record<string, unknown>;
  const draft = draftArg(v["draft"]);
  const base = v["base"] as Record<string, unknown> | undefined;
  const baseDraft = draftArg(base?.["draft"]);
  const hints = hintsArg(v["hints"]);
  const place = v["place"] as Record<string, unknown> | undefined;
  if (typeof v["shelfId"] !== "string" || typeof v["key"] !== "string" || typeof v["sessionId"] !== "string" || typeof v["noteId"] !== "string") return undefined;
  if (draft === undefined || baseDraft === undefined || hints === undefined || typeof v["draftVersion"] !== "number" || typeof place !== "object" || place === null) return undefined;
  const folderId = place["folderId"];
  const libraryId = place["libraryId"];
  if ((folderId !== null && typeof folderId !== "string") || (libraryId !== null && typeof libraryId !== "string")) return undefined;
  const revision = typeof base?.["revision"] === "number" ? base["revision"] : 0;
  const out: ExitDraft = {
    shelfId: v["shelfId"],
    key: v["key"],
    at: typeof v["at"] === "number" ? v["at"] : 0,
    sessionId: v["sessionId"],
    noteId: v["noteId"],
    draftVersion: v["draftVersion"],
    base: { revision, recordStatus: base?.["recordStatus"] === "proto" ? "proto" : "stored", draft: baseDraft },
    draft,
    hints,
    place: { folderId, libraryId } as Place,
  };
  if (typeof v["source"] === "string") out.source = v["source"];
  if (v["proto"] === true) out.proto = true;
  return out;
}

export class ExitDrafts {
  /** Sessions whose words this page wrote, by shelf: only those need removing after a save. */
  private readonly written = new Map<string, Set<string>>();

  constructor(private readonly deps: ExitDraftDeps) {}

  /** Writes the words each session would leave; answers whether all were written. Other pages are told. */
  async write(shelfId: string, words: readonly LeftWords[]): Promise<boolean> {
    if (words.length === 0) return true;
    const db = this.deps.db(shelfId);
    if (db === undefined) return false;
    const at = this.deps.now();
    let all = true;
    for (const w of words) {
      const entry: ExitDraft = { ...w, shelfId, key: w.sessionId, at };
      try {
        await db.put("exitDrafts", entry);
        let set = this.written.get(shelfId);
        if (set === undefined) this.written.set(shelfId, (set = new Set()));
        set.add(w.sessionId);
      } catch (e) {
        all = false;
        console.error("[editor] words left by the page could not be written", e);
      }
    }
    this.deps.tell?.(shelfId);
    return all;
  }

  /** After a save of the session landed: its exit draft up to that version goes. */
  async saved(shelfId: string, sessionId: string, throughVersion: number): Promise<void> {
    const set = this.written.get(shelfId);
    if (set === undefined || !set.has(sessionId)) return;
    const db = this.deps.db(shelfId);
    if (db === undefined) return;
    try {
      await db.run("exitDrafts", "readwrite", async (tx) => {
        const store = tx.objectStore(EXIT_DRAFTS);
        const key = [shelfId, sessionId];
        const was = exitDraftOf(await req(store.get(key)));
        if (was !== undefined && was.draftVersion <= throughVersion) {
          await req(store.delete(key));
          set.delete(sessionId);
        }
      });
    } catch (e) {
      console.error("[editor] a saved exit draft could not be removed", e);
    }
  }

  async list(shelfId: string): Promise<ExitDraft[]> {
    const db = this.deps.db(shelfId);
    if (db === undefined) return [];
    const values = await db.listShelf<unknown>("exitDrafts", shelfId);
    return values.map(exitDraftOf).filter((d): d is ExitDraft => d !== undefined);
  }

  /**
   * Saves the shelf's exit drafts of sessions this page does not hold, each under its sitting
   * lock; answers what became of each.
   */
  async handle(shelfId: string, heldHere: (sessionId: string) => boolean, store: NoteStore): Promise<Handled[]> {
    let entries: ExitDraft[];
    try {
      entries = await this.list(shelfId);
    } catch (e) {
      console.error("[editor] exit drafts could not be read", e);
      return [];
    }
    const out: Handled[] = [];
    for (const entry of entries) {
      if (heldHere(entry.sessionId)) {
        out.push({ sessionId: entry.sessionId, outcome: "held_here" });
        continue;
      }
      const done = await this.deps.locks.within(sittingLockName(entry.sessionId), LOCK_WAIT_MS, () => this.handleOne(shelfId, entry.sessionId, store));
      out.push(done === "busy" ? { sessionId: entry.sessionId, outcome: "busy" } : done);
    }
    return out;
  }

  private async handleOne(shelfId: string, sessionId: string, store: NoteStore): Promise<Handled> {
    const db = this.deps.db(shelfId);
    if (db === undefined) return { sessionId, outcome: "left", reason: "no_store" };
    // Read again under the lock: another page may have handled it meanwhile.
    const entry = exitDraftOf(await db.get("exitDrafts", [shelfId, sessionId]));
    if (entry === undefined) return { sessionId, outcome: "saved" };
    const reason = entry.source !== undefined ? "incomplete_source" : await this.saveOnBehalf(entry, store);
    if (reason === undefined) {
      await db.delete("exitDrafts", [shelfId, sessionId]);
      return { sessionId, outcome: "saved" };
    }
    if (LEAVE_FOR_LATER.has(reason)) return { sessionId, outcome: "left", reason };
    const draft = entry.source !== undefined ? { ...entry.draft, content: entry.source } : entry.draft;
    const request: KeepRequest = { noteId: entry.noteId, draft, place: entry.place, reason, exitDraft: { sessionId, throughVersion: entry.draftVersion } };
    if (entry.proto === true) request.neverMade = true;
    let kept: KeepAnswer;
    try {
      kept = store.keep === undefined ? { status: "rejected", reason: "no_keeper" } : await store.keep(request);
    } catch {
      kept = { status: "rejected", reason: "not_kept" };
    }
    if (kept.status !== "kept") return { sessionId, outcome: "left", reason };
    await db.delete("exitDrafts", [shelfId, sessionId]);
    return { sessionId, outcome: "kept", reason };
  }

  /** Saves the words like the session would: merged over what is stored now. Answers the refusal, or undefined once saved. */
  private async saveOnBehalf(entry: ExitDraft, store: NoteStore): Promise<string | undefined> {
    for (let attempt = 0; attempt < 3; attempt++) {
      const read = await store.read(entry.noteId);
      let saved: NoteDocument;
      let proto = false;
      if (read.status === "unavailable") {
        if (!(entry.proto === true && read.reason === "missing")) return read.reason;
        saved = { revision: 0, recordStatus: "proto", draft: { title: "", content: "", properties: {} } };
        proto = true;
      } else saved = read.note.document;
      let draft = cleanDraft(entry.draft);
      if (!proto && !draftsEqual(entry.base.draft, saved.draft)) {
        const merged = mergeDrafts(entry.base.draft, draft, saved.draft);
        if (merged.status === "too_large") return "too_large";
        draft = merged.draft;
      }
      if (!proto && draftsEqual(draft, saved.draft)) return undefined;
      let outcome: SaveOutcome;
      try {
        outcome = await store.save({ sessionId: entry.sessionId, noteId: entry.noteId, draftVersion: entry.draftVersion, proto, location: entry.place, saved, draft, hints: entry.hints });
      } catch (e) {
        return e instanceof Error && e.message !== "" ? e.message : "save_failed";
      }
      if (outcome.status === "saved") return undefined;
      if (outcome.reason !== "text_moved") return outcome.reason;
    }
    return "text_moved";
  }
}

// The page's editing sessions, wired to the page: the session cache on the page's clock and
// locks, exit drafts in the account's app database, told to other pages over a channel per
// account, written when the page is hidden or goes, handled when another page says so for a
// loaded shelf, and the close handshake's leave listener.
//
// Single-threaded: the page's event loop.

import { newId } from "../../../shared/src/ids";
import { appAccountKey, appDbFor } from "../../lib/appDb";
import { getAuthGeneration, getAuthUserId } from "../../lib/authScope";
import { addLeaveListener } from "../../lib/boot/leave";
import { platformChannel, post, type ChannelLike } from "../../lib/engine/idb/channel";
import { accountHolding } from "../../lib/localCommit";
import { NotHereYet, saveRefusedWords, type RefusedWords } from "../../lib/refusals";
import { shelfCaches } from "../../lib/shelfCache";
import { NoteSessions } from "./cache";
import { pageClock } from "./clock";
import { ExitDrafts } from "./exitDrafts";
import { pageLocks } from "./locks";
import { installWordsKeeper, shelfNoteStore } from "./shelfStore";
import type { KeepRequest } from "./store";
import type { KeepAnswer, SessionScope } from "./types";

const CHANNEL_PREFIX = "tg-exit-drafts:";

export interface PageSessions {
  sessions: NoteSessions;
  exitDrafts: ExitDrafts;
  /** The scope a shelf's sessions begin under now; undefined when nobody holds it. */
  scopeOf(shelfId: string): SessionScope | undefined;
  /** Saves the shelf's exit drafts left by other pages (before an editor opens). */
  handleExitDrafts(shelfId: string): Promise<void>;
}

let page: PageSessions | undefined;

/** Words a session or a left exit draft cannot save go to the refused-words keeper: a version of the note, or Rescued. */
async function keepWithKeeper(shelfId: string, request: KeepRequest): Promise<KeepAnswer> {
  const { draft, place } = request;
  const words: RefusedWords = { noteId: request.noteId, title: draft.title, content: draft.content, properties: draft.properties, folderId: place.folderId };
  if (place.libraryId !== null) words.libraryId = place.libraryId;
  if (draft.heldFrontmatter !== undefined) words.heldFrontmatter = draft.heldFrontmatter;
  try {
    const where = await saveRefusedWords(shelfId, request.noteId, words, request.reason, request.exitDraft === undefined ? [] : [request.exitDraft], request.neverMade === true);
    return { status: "kept", where };
  } catch (e) {
    // The device cannot tell yet whether the note exists: the words wait for the next open.
    if (e instanceof NotHereYet) return { status: "rejected", reason: "loading" };
    return { status: "rejected", reason: "not_kept" };
  }
}

export function scopeOf(shelfId: string): SessionScope | undefined {
  const accountId = accountHolding(shelfId);
  return accountId === null ? undefined : { accountId, shelfId, generation: getAuthGeneration() };
}

/** The page's sessions, made and wired on first use. */
export function pageSessions(): PageSessions {
  if (page !== undefined) return page;
  const channels = new Map<string, ChannelLike | undefined>();
  const channelOf = (shelfId: string): ChannelLike | undefined => {
    const key = appDbFor(shelfId)?.accountKey ?? appAccountKey(getAuthUserId());
    if (!channels.has(key)) {
      const channel = platformChannel(CHANNEL_PREFIX + encodeURIComponent(key));
      if (channel !== undefined) {
        channel.onmessage = (event: MessageEvent) => {
          const shelfId = (event.data as { shelfId?: unknown } | null)?.shelfId;
          // Only a shelf this page has loaded is handled now; others wait for their next open.
          if (typeof shelfId === "string" && shelfCaches.has(shelfId) && shelfCaches.hydrated(shelfId)) void made.handleExitDrafts(shelfId);
        };
      }
      channels.set(key, channel);
    }
    return channels.get(key);
  };
  const exitDrafts = new ExitDrafts({ db: appDbFor, locks: pageLocks(), now: () => Date.now(), tell: (shelfId) => post(channelOf(shelfId), { shelfId }) });
  const sessions = new NoteSessions({ clock: pageClock, locks: pageLocks(), exitDrafts, storeFor: (scope) => shelfNoteStore({ scope, newId }), newId });
  const made: PageSessions = {
    sessions,
    exitDrafts,
    scopeOf,
    async handleExitDrafts(shelfId) {
      const scope = scopeOf(shelfId);
      if (scope === undefined) return;
      channelOf(shelfId);
      const handled = await exitDrafts.handle(shelfId, (id) => sessions.holds(id), shelfNoteStore({ scope, newId }));
      for (const h of handled) if (h.outcome === "kept") console.info("[editor] words another page left were kept:", h.reason);
    },
  };
  page = made;
  installWordsKeeper(keepWithKeeper);
  wirePage(sessions);
  return made;
}

function wirePage(sessions: NoteSessions): void {
  addLeaveListener(() => sessions.leave());
  const doc = (globalThis as { document?: Document }).document;
  const win = (globalThis as { window?: Window }).window;
  if (doc === undefined || win === undefined) return;
  doc.addEventListener("visibilitychange", () => {
    if (doc.visibilityState === "hidden") void sessions.writeExitDrafts();
  });
  win.addEventListener("pagehide", () => void sessions.writeExitDrafts());
  win.addEventListener("beforeunload", (event) => {
    if (!sessions.unsaved()) return;
    void sessions.writeExitDrafts();
    // The writes above may not finish before the page goes: ask to stay.
    event.preventDefault();
  });
}

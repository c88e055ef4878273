// The person's standing on each shelf of the account's list, as the local commit asks for it:
// the owner's, or a reader's grants by folder ("" the whole shelf). The page checks a change
// against it before the device runs it, so a move into a folder the person may not add to is
// answered at once instead of being taken here and refused by the service later.
//
// A shelf the list does not name (a device shelf, a list not read yet, a shelf just left) is
// served as its owner's: the service still judges every change it is sent.
//
// Page thread only.

import type { ListedShelf } from "../../lib/account/routes";
import { configureLocalCommit, DEVICE_PERSON, followStanding, localCommitPorts } from "../../lib/localCommit";
import { configureKeeper } from "../../lib/refusals/ports";
import { shelfCacheBridge } from "../../lib/shelfCache";
import { makeObserver } from "./observer";
import type { AccountState } from "./state";
import type { Observer } from "./types";

/** What the local commit's actor is made of: the role and, for a reader, the grants by folder. */
export interface Standing {
  readonly role: string;
  readonly grants?: Readonly<Record<string, string>>;
}

const OWNER: Standing = Object.freeze({ role: "owner" });

/** The standing a listed shelf gives; the owner's for a shelf not listed. */
export function standingOfListed(shelf: ListedShelf | undefined): Standing {
  if (shelf === undefined || shelf.role === "owner") return OWNER;
  // Built from entries, so a folder id such as "__proto__" stays an own key of the map.
  const grants = Object.fromEntries((shelf.grants ?? []).map((g) => [g.folderId ?? "", g.level]));
  return { role: "reader", grants };
}

/** The signed-in account's standing on each listed shelf, in the list's order. */
export interface AccessSnapshot {
  readonly uid: string | null;
  readonly shelves: readonly (readonly [string, Standing])[];
}

export interface AccessTable {
  /** The standing of `uid` on the shelf (the local commit's `roleOf`). */
  roleOf(shelfId: string, uid: string): Standing;
  /** Observes the signed-in account's table: a listener hears only a real change. */
  readonly observer: Observer<AccessSnapshot>;
}

/// Makes the local commit check changes against the person's standing from the account's list,
/// and the refusal keeper read the list again after the service refused a change for want of
/// access. A change of the table moves every open shelf's device to the new standing, one after
/// another. Answers how to stop following (the ports stay).
export function followAccess(access: AccessTable, rereadShelves: () => Promise<void>): () => void {
  // Other parts install their own ports of the local commit: keep theirs, add this one.
  configureLocalCommit({ ...localCommitPorts(), roleOf: access.roleOf });
  configureKeeper({ rereadShelves });
  // Held for the page's life, which also keeps the table read once per change of the list.
  let following = Promise.resolve();
  return access.observer.subscribe(() => {
    following = following.then(async () => {
      for (const shelfId of shelfCacheBridge.attached()) {
        await followStanding(shelfId).catch((e: unknown) => console.error("[engine] a shelf's standing could not be followed", e));
      }
    });
  });
}

function tableOf(state: Pick<AccountState, "shelves">, uid: string | null): AccessSnapshot {
  const listed = uid === null ? [] : (state.shelves(uid) ?? []);
  return { uid, shelves: listed.map((s) => [s.id, standingOfListed(s)] as const) };
}

export function accessTable(state: Pick<AccountState, "userId" | "shelves" | "changed">): AccessTable {
  const observer = makeObserver(
    () => tableOf(state, state.userId()),
    (changed) => state.changed.subscribe(changed),
  );
  // The snapshot keeps its identity until the table changes; its lookup map is made once per snapshot.
  let seen: { snapshot: AccessSnapshot; byId: Map<string, Standing> } | undefined;
  const lookup = (snapshot: AccessSnapshot): Map<string, Standing> => {
    if (seen?.snapshot !== snapshot) {
      const byId = new Map<string, Standing>();
      for (const [id, standing] of snapshot.shelves) if (!byId.has(id)) byId.set(id, standing);
      seen = { snapshot, byId };
    }
    return seen.byId;
  };
  return Object.freeze({
    observer,
    roleOf(shelfId: string, uid: string): Standing {
      if (uid === DEVICE_PERSON) return OWNER;
      const snapshot = observer.getSnapshot();
      if (snapshot.uid === uid) return lookup(snapshot).get(shelfId) ?? OWNER;
      // Another account than the one signed in (a task queued before a switch): read its list.
      return standingOfListed(state.shelves(uid)?.find((s) => s.id === shelfId));
    },
  });
}

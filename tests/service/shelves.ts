// The double's shelves and people: sessions by bearer token, shelves with members and roles,
// each shelf's door store under the door's entry limits, uploads held 12 hours, one-use upload
// URLs and socket tickets. All in memory; only an optional snapshot file outlives the process.

import { randomBytes } from "node:crypto";
import { DOOR_LIMITS, type Kinds, type RunLimits } from "../../shared/src/engine/model";
import { MemoryDoor } from "../../shared/src/engine/memoryDoor.test-support";
import { UPLOAD_HELD_MS } from "../../shared/src/engine/uploads";
import { isPersonShelf } from "../../shared/src/marks/marks";

export interface ShelfSpec {
  id: string;
  /** The name the account's list shows. */
  name?: string;
  members: Record<string, string>;
  /** uid -> a reader's grants: folder id ("" the root) -> level. */
  grants?: Record<string, Record<string, string>>;
}

export interface Shelf {
  id: string;
  members: Map<string, string>;
  grants: Map<string, Record<string, string>>;
  door: MemoryDoor;
  uploads: Map<string, { text: string; at: number }>;
  /** Files whose bytes reached the double's store, by SHA-256 (told by the control `landBlob`). */
  blobs: Set<string>;
}

export interface PendingPut {
  shelf: string;
  digest: string;
  bytes: number;
  sent: string;
}

export const token = (): string => randomBytes(18).toString("base64url");

export class People {
  readonly sessions = new Map<string, string>();
  readonly shelves = new Map<string, Shelf>();
  readonly puts = new Map<string, PendingPut>();
  readonly tickets = new Map<string, { shelf: string; device: string; uid: string }>();

  constructor(
    readonly kinds: Kinds,
    readonly now: () => number,
    readonly limits: RunLimits = DOOR_LIMITS,
    /** The kinds of the app a person's own shelf runs; none: the shelves' kinds. */
    readonly personKinds?: Kinds,
  ) {}

  /** The kinds the shelf's rows are of. */
  kindsOf(id: string): Kinds {
    return this.personKinds !== undefined && isPersonShelf(id) ? this.personKinds : this.kinds;
  }

  addShelf(spec: ShelfSpec): Shelf {
    const shelf: Shelf = {
      id: spec.id,
      members: new Map(Object.entries(spec.members)),
      grants: new Map(Object.entries(spec.grants ?? {})),
      door: new MemoryDoor(this.kindsOf(spec.id)),
      uploads: new Map(),
      blobs: new Set(),
    };
    shelf.door.entryLimits = this.limits;
    this.shelves.set(spec.id, shelf);
    return shelf;
  }

  /** A person's own shelf, made on first use. */
  ownShelf(uid: string): Shelf {
    const id = "USER#" + uid;
    return this.shelves.get(id) ?? this.addShelf({ id, members: { [uid]: "owner" } });
  }

  upload(shelf: Shelf, digest: string): string | undefined {
    const held = shelf.uploads.get(digest);
    if (held === undefined) return undefined;
    if (this.now() - held.at > UPLOAD_HELD_MS) {
      shelf.uploads.delete(digest);
      return undefined;
    }
    return held.text;
  }
}

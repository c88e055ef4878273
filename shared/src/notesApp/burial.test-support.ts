// A door that buries, for tests: a memory door running the burial app (with the fixture
// mutator that lays rows), people's changes committed as the owner, and the burier's commit.

import { commit } from "../engine/commit";
import { MemoryDoor } from "../engine/memoryDoor.test-support";
import type { Entry, JsonMap, Mutation } from "../engine/model";
import type { Actor, App } from "../engine/run";
import { hashText } from "../hash";
import { burialApp, burialCommitOver, type BurialCommit } from "./burial";
import { NOTES_KINDS } from "./kinds";
import { put } from "./notesShelf.test-support";

export const BURY_TIME = 1_800_000_000_000;
export const buryingApp: App = { ...burialApp, mutators: { ...burialApp.mutators, "test.put": put } };

export class BuryingDoor {
  readonly door = new MemoryDoor(NOTES_KINDS);
  private readonly numbers = new Map<string, number>();
  /** Every burial commit's first entry, in order. */
  readonly buried: Entry[] = [];

  async send(mutations: Mutation[], actor: Actor = { uid: "u1", role: "owner" }, device = "dev"): Promise<Entry[]> {
    const n = (this.numbers.get(device) ?? this.door.turns.get(device)?.n ?? 0) + 1;
    this.numbers.set(device, n);
    const request = { device, n, mutations };
    const answer = await commit(this.door, buryingApp, request, actor, hashText(JSON.stringify(request)), () => BURY_TIME, {});
    return answer.entries;
  }

  async lay(rows: { kind: string; id: string; values: JsonMap; texts?: Record<string, string> }[]): Promise<void> {
    await this.send([{ id: "lay" + this.door.seq, name: "test.put", args: { rows } }]);
  }

  /** The burier's commit, every entry it lands kept in `buried`. */
  burier(): BurialCommit {
    const inner = burialCommitOver(this.door, buryingApp, () => BURY_TIME);
    return async (name, args) => {
      const entry = await inner(name, args);
      if (entry !== undefined && "seq" in entry) this.buried.push(entry as Entry);
      return entry;
    };
  }

  rev(kind: string, id: string): number {
    const row = this.door.source.row(kind, id);
    if (row === undefined) return 0;
    let seq = row.mrev;
    for (const field of Object.keys(row.texts)) seq = Math.max(seq, row.texts[field]?.rev ?? 0);
    return seq;
  }
}

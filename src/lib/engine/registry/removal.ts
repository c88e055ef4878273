// Closing and removing shelf databases, each under the account's exclusive removal lock: a shelf
// closed or discarded, every database fenced at logout, and a fenced leftover found at open.
//
// A database is fenced before it is removed, and only when the judge lets its owed changes go:
// what a person wrote and the service has not acknowledged is never removed by a close or a
// logout, and a database fenced by a handover that did not finish waits for that handover.

import type { Owed } from "../../../../shared/src/engine/disk/contract";
import { removalLockName } from "./names";
import type { DeviceRegistry } from "./registry";

export class Removal {
  constructor(private readonly r: DeviceRegistry) {}

  private exclusive<T>(run: () => Promise<T>): Promise<T> {
    return this.r.locks.request(removalLockName(this.r.account), { mode: "exclusive" }, run);
  }

  /** Fenced: broadcast, forgotten, removed. */
  private async removeFenced(shelf: string): Promise<void> {
    this.r.broadcast({ t: "closed", shelf });
    this.r.forget(shelf);
    await this.r.disks.remove(this.r.name(shelf));
  }

  /** Closes a shelf for good when its owed changes may go (all, or every one among `kept`). */
  async discard(shelf: string, how: { kept: readonly number[] } | { any: true }): Promise<{ closed: true } | ({ closed: false } & Owed)> {
    if (this.r.closing.has(shelf)) throw new Error(`device registry: ${shelf} is already closing`);
    this.r.closing.add(shelf);
    try {
      return await this.exclusive(async () => {
        await this.r.stopWire(shelf);
        const name = this.r.name(shelf);
        if (await this.r.disks.exists(name)) {
          const kept = new Set("kept" in how ? how.kept : []);
          const fenced = await this.r.disks.fence(name, (owed) => "any" in how || [...owed.pending, ...owed.refused].every((p) => kept.has(p.k)));
          if (!fenced.closed) return { closed: false as const, pending: fenced.pending, refused: fenced.refused };
        }
        await this.removeFenced(shelf);
        this.r.onHeld?.();
        return { closed: true as const };
      });
    } finally {
      this.r.closing.delete(shelf);
      this.r.reconsider(shelf);
    }
  }

  /**
   * Logs out: the registry ends, every wire stops, and each of the account's databases is fenced
   * and removed only when every owed change is among its kept ones; the others stay, answered
   * with their owed changes.
   */
  async logout(keptKs: readonly { shelf: string; ks: readonly number[] }[]): Promise<{ removed: string[]; kept: { shelf: string; owed: Owed }[] }> {
    const shelves = await this.r.shelves();
    this.r.ended = true;
    await Promise.all([...this.r.wires.keys()].map((s) => this.r.stopWire(s)));
    const ks = new Map(keptKs.map((k) => [k.shelf, new Set(k.ks)]));
    const removed: string[] = [];
    const kept: { shelf: string; owed: Owed }[] = [];
    await this.exclusive(async () => {
      for (const shelf of shelves) {
        const allowed = ks.get(shelf) ?? new Set<number>();
        const fenced = await this.r.disks.fence(this.r.name(shelf), (owed) => [...owed.pending, ...owed.refused].every((p) => allowed.has(p.k)));
        if (fenced.closed) {
          await this.removeFenced(shelf);
          removed.push(shelf);
        } else kept.push({ shelf, owed: { pending: fenced.pending, refused: fenced.refused } });
      }
    });
    await this.r.dispose();
    return { removed, kept };
  }

  /**
   * A database found fenced at open. With a handover in this page, it is opened again only while
   * that handover was cut short (asked again under the lock); otherwise it waits for the handover
   * that fenced it, and its unsent changes with it. Without, a fenced leftover is removed.
   * Answers whether to open again.
   */
  async afresh(shelf: string): Promise<boolean> {
    const name = this.r.name(shelf);
    return this.exclusive(async () => {
      if (this.r.options.handsOver === true) {
        if (!(await this.r.options.cutShort?.(shelf))) return false;
        await this.r.disks.unfence(name);
        return true;
      }
      const standing = await this.r.disks.standing(name);
      if (standing?.fenced !== true) return true;
      await this.r.disks.remove(name);
      return true;
    });
  }
}

// The fast road's six slots as the page uses them: a request takes the smallest free slot that
// holds it (and its expected answer) and keeps it until its answer has been read; when every
// slot that fits is in use, it waits for one in the order it came.

type Waiter = { need: number; take: (slot: number) => void };

export class Slots {
  private busy: boolean[];
  private waiters: Waiter[] = [];

  constructor(readonly caps: number[]) {
    this.busy = caps.map(() => false);
  }

  get biggest(): number {
    return Math.max(...this.caps);
  }

  take(need: number): Promise<number> {
    const free = this.freeSlotFor(need);
    if (free !== undefined) {
      this.busy[free] = true;
      return Promise.resolve(free);
    }
    return new Promise((take) => this.waiters.push({ need, take }));
  }

  release(slot: number): void {
    const cap = this.caps[slot] ?? 0;
    const waiter = this.waiters.findIndex((w) => w.need <= cap);
    if (waiter < 0) {
      this.busy[slot] = false;
      return;
    }
    const [next] = this.waiters.splice(waiter, 1);
    next?.take(slot);
  }

  private freeSlotFor(need: number): number | undefined {
    let best: number | undefined;
    this.caps.forEach((cap, slot) => {
      const smaller = best === undefined || cap < (this.caps[best] ?? 0);
      if (!this.busy[slot] && cap >= need && smaller) best = slot;
    });
    return best;
  }
}

// Faults the double can put on its routes: for the next N requests of a route, or at a seeded
// rate. Each is what a real network or a loaded service does to a request: a connection cut
// before or after the door ran, a delay, a request delivered twice, an error status, a refused
// mutation name, lost claims, full storage, or a wire answer that does not inflate; and what a
// faulty service does: a commit cut after some changes landed, an answer that names no fate for a
// change, a field of the wrong type.

export type FaultKind =
  | { kind: "dropBefore" }
  | { kind: "dropAfter" }
  | { kind: "delay"; ms: number }
  | { kind: "twice" }
  | { kind: "status"; status: number; body?: Record<string, unknown> }
  | { kind: "refuseName"; name: string; word: string }
  | { kind: "loseClaims"; n: number }
  | { kind: "storageFull" }
  | { kind: "badWire" }
  /** Lands the commit's first n changes, then answers the status and code with the landed part. */
  | { kind: "landPartial"; n: number; status: number; code: string }
  /** Leaves the change at `index` out of a 200's entries and gone records. */
  | { kind: "dropFate"; index: number }
  /** Gives a read field of the answer a wrong type (which one from the seed). */
  | { kind: "mangle"; seed?: number };

/** A fault strikes the requests of its route ("*": every route); with `uid`, only that person's. */
export type Fault = FaultKind & { route: string; times?: number; rate?: number; seed?: number; uid?: string };

interface Armed {
  fault: Fault;
  left: number;
  random: () => number;
}

/** A small seeded generator, so a rate gives the same run every time. */
function seeded(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export class Faults {
  private armed: Armed[] = [];

  add(fault: Fault): void {
    this.armed.push({ fault, left: fault.times ?? (fault.rate === undefined ? 1 : Infinity), random: seeded(fault.seed ?? 1) });
  }

  clear(): void {
    this.armed = [];
  }

  /** The faults that strike this request of a route (by the person asking, when known), used up as they strike. */
  strike(route: string, uid?: string): FaultKind[] {
    const out: FaultKind[] = [];
    for (const a of this.armed) {
      if (a.fault.route !== route && a.fault.route !== "*") continue;
      if (a.fault.uid !== undefined && a.fault.uid !== uid) continue;
      if (a.left <= 0) continue;
      if (a.fault.rate !== undefined && a.random() >= a.fault.rate) continue;
      a.left--;
      out.push(a.fault);
    }
    this.armed = this.armed.filter((a) => a.left > 0);
    return out;
  }
}

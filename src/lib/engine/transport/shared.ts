// The fast road over shared buffers: the framework's web-process extension maps the shell's
// six buffers into this page and offers `__TG_SHARED_ROAD__` to the app's own top-level
// document only. A request is copied into a free slot, the shell is rung, and the answer is
// copied out of the same slot, into the caller's own buffer when it gives one.

import { type Answer, type CallOptions, type Road, failed, gatherPages, requestIdsFor } from "./roads";
import { Slots } from "./slots";
import { Method, PAGE_SIZE, type MethodCode, payload } from "./roadFrames";

type Done<T extends unknown[]> = (error: string | null, ...values: T) => void;

// What the extension defines; see the framework's extension for the rules.
export interface SharedBuffers {
  open(done: Done<[number, number[]]>): void;
  ring(generation: number, slot: number, body: Uint8Array, id: number, method: number, done: Done<[number, number]>): void;
  read(generation: number, slot: number, offset: number, length: number, into?: Uint8Array): Uint8Array;
}

export function sharedBuffers(): SharedBuffers | undefined {
  return (globalThis as { __TG_SHARED_ROAD__?: SharedBuffers }).__TG_SHARED_ROAD__;
}

const ACCESS_DENIED = "E_ACCESSDENIED";

// The road of the latest generation opened over the page's buffers.
const latestRoad = new WeakMap<SharedBuffers, SharedRoad>();

type Rung = { type: "ok"; slot: number; len: number; total: number } | ReturnType<typeof failed>;

export class SharedRoad implements Road {
  readonly kind = "fast";
  private slots: Slots;
  private ids: { next(): number };

  private constructor(
    private readonly buffers: SharedBuffers,
    readonly generation: number,
    caps: number[],
  ) {
    this.slots = new Slots(caps);
    this.ids = requestIdsFor(generation);
  }

  // One road per generation: a second open in the same page load gets the first's road, so
  // two never write into the same slot at once.
  static open(buffers: SharedBuffers): Promise<{ type: "ok"; road: SharedRoad } | ReturnType<typeof failed>> {
    return new Promise((resolve) => {
      try {
        buffers.open((error, generation, caps) => {
          if (error !== null) return resolve(failed(`the shared buffers were refused: ${error}`));
          const known = latestRoad.get(buffers);
          if (known && known.generation === generation) return resolve({ type: "ok", road: known });
          const road = new SharedRoad(buffers, generation, caps);
          latestRoad.set(buffers, road);
          resolve({ type: "ok", road });
        });
      } catch (reason) {
        resolve(failed(String(reason)));
      }
    });
  }

  async call(method: MethodCode, body: Uint8Array, options: CallOptions = {}): Promise<Answer> {
    const id = this.ids.next();
    const need = Math.max(body.length, Math.min(options.answerAtMost ?? 0, this.slots.biggest));
    if (body.length > this.slots.biggest) return failed(`a request of ${body.length} bytes is longer than every slot`);
    const slot = await this.slots.take(need);
    let held = true;
    const letGo = () => {
      if (held) this.slots.release(slot);
      held = false;
    };
    try {
      const rung = await this.ring(slot, method, id, body);
      if (rung.type === "error") return rung;
      const into = options.into;
      const head = into ? this.buffers.read(this.generation, slot, 0, Math.min(into.skip, rung.len)) : undefined;
      const target = into && head && head.length === into.skip ? into.target(head, rung.total) : undefined;
      if (!into || !head || !target || target.length < rung.total - into.skip) {
        const first = this.buffers.read(this.generation, slot, 0, rung.len);
        letGo();
        return gatherPages(rung.total, first, (index) => this.page(id, index));
      }
      this.buffers.read(this.generation, slot, into.skip, rung.len - into.skip, target);
      letGo();
      // The rest of a long answer, page by page, straight into the target.
      let at = rung.len;
      for (let index = at / PAGE_SIZE; at < rung.total; index += 1) {
        if (at % PAGE_SIZE !== 0) return failed(`an answer came back with ${at} of its ${rung.total} bytes`);
        const page = await this.page(id, index, target.subarray(at - into.skip));
        if (page.type === "error") return page;
        if (page.placed === 0 || at + (page.placed ?? 0) > rung.total) return failed(`page ${index} came back empty`);
        at += page.placed ?? 0;
      }
      return { type: "ok", bytes: head, placed: rung.total - into.skip };
    } catch (reason) {
      return failed(String(reason));
    } finally {
      letGo();
    }
  }

  // One page of a held answer; into `target` when given (its `placed` then says how much).
  private async page(id: number, index: number, target?: Uint8Array): Promise<Answer> {
    const slot = await this.slots.take(PAGE_SIZE);
    try {
      const rung = await this.ring(slot, Method.page, this.ids.next(), payload.page(id, index));
      if (rung.type === "error") return rung;
      if (rung.len !== rung.total) return failed("a page came back in pieces");
      if (target) {
        this.buffers.read(this.generation, slot, 0, rung.len, target);
        return { type: "ok", bytes: new Uint8Array(), placed: rung.len };
      }
      return { type: "ok", bytes: this.buffers.read(this.generation, slot, 0, rung.len) };
    } finally {
      this.slots.release(slot);
    }
  }

  private ring(slot: number, method: MethodCode, id: number, body: Uint8Array): Promise<Rung> {
    return new Promise((resolve) => {
      this.buffers.ring(this.generation, slot, body, id, method, (error, len, total) => {
        if (error === null) return resolve({ type: "ok", slot, len, total });
        const refusal = failed(error === ACCESS_DENIED ? `the fast road refused the request: ${error}` : error);
        resolve(error === ACCESS_DENIED ? { ...refusal, ended: true } : refusal);
      });
    });
  }
}

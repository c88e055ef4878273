// The page's two roads to the native side. Both carry the same binary requests and both hand
// back whole answers: a long answer is fetched in pages of 8 MiB behind the caller's back.
//
// - The fast road rides the scheme carrier: `init` gives a generation, its six slots and a
//   token; each request is rung into a free slot that can hold it, and the answer comes back
//   as a frame followed by the bytes that fit the slot.
// - The invoke road sends each request as the raw body of `transport_call`.

import { Slots } from "./slots";
import {
  Method,
  PAGE_SIZE,
  type MethodCode,
  type ReplyFrame,
  type SlotNotice,
  invokeBody,
  isErrorFrame,
  isReplyFrame,
  payload,
  readFrames,
  readU64,
} from "./roadFrames";

// `ended`: the fast road refused the request because its generation is over (the page's
// document navigated or its renderer went), so the request never ran.
export type Failure = { type: "error"; error: string; ended?: true };
// `placed`: the road put the answer's bytes past `into.skip` straight into the caller's target
// (that many of them), and `bytes` holds only the first `skip`.
export type Answer = { type: "ok"; bytes: Uint8Array; placed?: number } | Failure;

// What the page's framework offers: commands, and requests to its reserved routes.
export interface NativeBridge {
  invoke(command: string, args?: unknown): Promise<unknown>;
  route(path: string, init: RequestInit): Promise<Response>;
}

export interface CallOptions {
  // The longest answer expected, so that a slot big enough for it is chosen.
  answerAtMost?: number;
  // Where the answer's bytes past its first `skip` may go, so that they are copied once: asked
  // with those first bytes and the answer's length, it gives a view to fill from its start, or
  // nothing. Roads that cannot place bytes ignore it.
  into?: { skip: number; target: (head: Uint8Array, total: number) => Uint8Array | undefined };
}

export interface Road {
  readonly kind: "fast" | "invoke";
  call(method: MethodCode, body: Uint8Array, options?: CallOptions): Promise<Answer>;
}

export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

export const failed = (error: string): Failure => ({ type: "error", error });

// The source of the invoke road's requests, as the shell keys their held replies.
export const INVOKE_SOURCE = 0xffffffff;

class RequestIds {
  constructor(private last: number) {}
  next(): number {
    this.last = this.last >= 0xffffffff ? 1 : this.last + 1;
    return this.last;
  }
}

// Held replies are keyed by (source, request id) in the shell, so request ids are counted per
// source for the whole page: two roads over one source (two opens in one page load, or two
// invoke roads) never reuse each other's ids and never overwrite each other's held replies.
// The invoke road's source outlives the page load, so its count starts at a random point: a
// request the page before this one left running is unlikely to share an id with ours.
const idsBySource = new Map<number, RequestIds>();

function randomStart(): number {
  const word = new Uint32Array(1);
  globalThis.crypto.getRandomValues(word);
  return (word[0] ?? 0) % 0x80000000;
}

export function requestIdsFor(source: number): { next(): number } {
  let ids = idsBySource.get(source);
  if (!ids) {
    ids = new RequestIds(source === INVOKE_SOURCE ? randomStart() : 0);
    idsBySource.set(source, ids);
  }
  return ids;
}

// Gathers an answer of `total` bytes whose first part came with the request.
export async function gatherPages(
  total: number,
  first: Uint8Array,
  fetchPage: (index: number) => Promise<Answer>,
): Promise<Answer> {
  if (first.length === total) return { type: "ok", bytes: first };
  if (first.length !== 0 && first.length !== PAGE_SIZE) {
    return failed(`an answer came back with ${first.length} of its ${total} bytes`);
  }
  const whole = new Uint8Array(total);
  whole.set(first);
  let at = first.length;
  for (let index = at / PAGE_SIZE; at < total; index += 1) {
    const page = await fetchPage(index);
    if (page.type === "error") return page;
    if (page.bytes.length === 0 || at + page.bytes.length > total) {
      return failed(`page ${index} of an answer of ${total} bytes came back with ${page.bytes.length}`);
    }
    whole.set(page.bytes, at);
    at += page.bytes.length;
  }
  return { type: "ok", bytes: whole };
}

export class InvokeRoad implements Road {
  readonly kind = "invoke";
  private ids = requestIdsFor(INVOKE_SOURCE);

  constructor(private readonly bridge: NativeBridge) {}

  async call(method: MethodCode, body: Uint8Array): Promise<Answer> {
    const id = this.ids.next();
    const first = await this.exchange(method, id, body);
    if (first.type === "error") return first;
    const total = readU64(first.bytes);
    return gatherPages(total, first.bytes.subarray(8), async (index) => {
      const page = await this.exchange(Method.page, this.ids.next(), payload.page(id, index));
      return page.type === "error" ? page : { type: "ok", bytes: page.bytes.subarray(8) };
    });
  }

  private async exchange(method: MethodCode, id: number, body: Uint8Array): Promise<Answer> {
    try {
      const answer = await this.bridge.invoke("transport_call", invokeBody(method, id, body));
      if (!(answer instanceof ArrayBuffer)) return failed("transport_call answered no bytes");
      return { type: "ok", bytes: new Uint8Array(answer) };
    } catch (reason) {
      return failed(errorText(reason));
    }
  }
}

const TOKEN_HEADER = "X-TG-Road-Token";

// The road of the latest generation opened over each bridge (a page has one bridge).
const latestRoad = new WeakMap<NativeBridge, SchemeRoad>();

export class SchemeRoad implements Road {
  readonly kind = "fast";
  private ids: { next(): number };
  private slots: Slots;

  private constructor(
    private readonly bridge: NativeBridge,
    private readonly route: string,
    readonly generation: number,
    readonly token: string,
    readonly caps: number[],
  ) {
    this.slots = new Slots(caps);
    this.ids = requestIdsFor(generation);
  }

  // Asks for the page load's generation and its slots.
  static async open(
    bridge: NativeBridge,
    route: string,
  ): Promise<{ type: "ok"; road: SchemeRoad } | Failure> {
    try {
      const response = await bridge.route(route + "init", { method: "POST" });
      if (!response.ok) return failed(`the fast road refused init: ${await response.text()}`);
      const token = response.headers.get(TOKEN_HEADER);
      const { frames } = readFrames(new Uint8Array(await response.arrayBuffer()));
      const notices = frames.filter((frame): frame is SlotNotice => "slot" in frame);
      const first = notices[0];
      if (!token || !first || notices.length !== frames.length) {
        return failed("the fast road's init answered no slots");
      }
      const caps = notices.map((notice) => notice.cap);
      if (notices.some((notice, index) => notice.slot !== index || notice.g !== first.g)) {
        return failed("the fast road's slots are out of order");
      }
      // One road per generation: a second open in the same page load shares the first's
      // slots and request ids instead of ringing slots the other is using.
      const known = latestRoad.get(bridge);
      if (known && known.generation === first.g && known.token === token) return { type: "ok", road: known };
      const road = new SchemeRoad(bridge, route, first.g, token, caps);
      latestRoad.set(bridge, road); // an older generation has ended for good
      return { type: "ok", road };
    } catch (reason) {
      return failed(errorText(reason));
    }
  }

  async call(method: MethodCode, body: Uint8Array, options: CallOptions = {}): Promise<Answer> {
    const id = this.ids.next();
    const first = await this.ring(method, id, body, options.answerAtMost ?? 0);
    if (first.type === "error") return first;
    const { frame, bytes } = first;
    return gatherPages(frame.total, bytes, async (index) => {
      // A page fits whole only in a slot of a page or more; in a smaller one it would be held
      // in turn.
      const page = await this.ring(Method.page, this.ids.next(), payload.page(id, index), PAGE_SIZE);
      if (page.type === "error") return page;
      if (page.frame.len !== page.frame.total) return failed("a page came back in pieces");
      return { type: "ok", bytes: page.bytes };
    });
  }

  private async ring(
    method: MethodCode,
    id: number,
    body: Uint8Array,
    answerAtMost: number,
  ): Promise<{ type: "ok"; frame: ReplyFrame; bytes: Uint8Array } | Failure> {
    const biggest = Math.max(...this.caps);
    if (body.length > biggest) return failed(`a request of ${body.length} bytes is longer than every slot`);
    const slot = await this.slots.take(Math.max(body.length, Math.min(answerAtMost, biggest)));
    try {
      const query = `slot=${slot}&len=${body.length}&id=${id}&method=${method}&token=${this.token}`;
      const response = await this.bridge.route(`${this.route}ring?${query}`, {
        method: "POST",
        // Requests are never built over shared memory.
        body: body as Uint8Array<ArrayBuffer>,
      });
      if (!response.ok) {
        const refusal = failed(`the fast road refused the request: ${await response.text()}`);
        return response.status === 403 ? { ...refusal, ended: true } : refusal;
      }
      const answer = new Uint8Array(await response.arrayBuffer());
      const { frames, end } = readFrames(answer, 1);
      const frame = frames[0];
      if (!frame || frame.g !== this.generation || !("r" in frame) || frame.r !== id) {
        return failed("the fast road answered another request");
      }
      if (isErrorFrame(frame)) return failed(frame.err);
      if (!isReplyFrame(frame) || answer.length - end !== frame.len) {
        return failed("the fast road's answer does not match its frame");
      }
      return { type: "ok", frame, bytes: answer.subarray(end) };
    } catch (reason) {
      return failed(errorText(reason));
    } finally {
      this.slots.release(slot);
    }
  }
}

// Picks the page's road: the fast road when the shell built it and it answers, the invoke road
// otherwise, with the reason. The fast road is kept across the end of its generation: a
// navigation the shell refused leaves the page in place but ends the road's generation, and
// every later request is refused. The road then opens again once (a new generation and
// token) and the refused request goes on over it; when that fails, the invoke road takes over.
//
//   fast(g) ──refused──▶ open again ──ok──▶ fast(g')
//                             └──failed──▶ invoke (for good)

import { type Answer, type CallOptions, type NativeBridge, type Road, InvokeRoad, SchemeRoad, errorText } from "./roads";
import { SharedRoad, sharedBuffers } from "./shared";
import { Method, type MethodCode, type TransportInfo } from "./roadFrames";

export type OpenedRoad = { road: Road; whyNotFast: string | null };

type FastRoad = SchemeRoad | SharedRoad;

// Opens the fast road and proves it with an empty ping: a road that cannot echo is no road.
// The shared buffers when this page has them, the scheme carrier otherwise.
async function openFast(
  bridge: NativeBridge,
  route: string,
): Promise<{ type: "ok"; road: FastRoad } | { type: "error"; error: string }> {
  const buffers = sharedBuffers();
  const opened = buffers ? await SharedRoad.open(buffers) : await SchemeRoad.open(bridge, route);
  if (opened.type === "error") {
    return buffers ? openFastOverTheCarrier(bridge, route) : opened;
  }
  const proof = await opened.road.call(Method.ping, new Uint8Array());
  if (proof.type === "error") return buffers ? openFastOverTheCarrier(bridge, route) : proof;
  return opened;
}

async function openFastOverTheCarrier(
  bridge: NativeBridge,
  route: string,
): Promise<{ type: "ok"; road: FastRoad } | { type: "error"; error: string }> {
  const opened = await SchemeRoad.open(bridge, route);
  if (opened.type === "error") return opened;
  const proof = await opened.road.call(Method.ping, new Uint8Array());
  return proof.type === "error" ? proof : opened;
}

export class ReopeningRoad implements Road {
  private current: Road;
  private replacing: Promise<Road> | null = null;
  // Why the page left the fast road, once it has.
  whyNotFast: string | null = null;

  constructor(
    private readonly bridge: NativeBridge,
    private readonly route: string,
    first: FastRoad,
  ) {
    this.current = first;
  }

  get kind(): "fast" | "invoke" {
    return this.current.kind;
  }

  // The fast road's generation, none once the page is on the invoke road.
  get generation(): number | null {
    return this.current instanceof SchemeRoad || this.current instanceof SharedRoad ? this.current.generation : null;
  }

  // Which carrier the fast road rides: "shared" buffers or the "scheme"; none on the invoke road.
  get carrier(): "shared" | "scheme" | null {
    if (this.current instanceof SharedRoad) return "shared";
    return this.current instanceof SchemeRoad ? "scheme" : null;
  }

  async call(method: MethodCode, body: Uint8Array, options?: CallOptions): Promise<Answer> {
    const road = this.current;
    const answer = await road.call(method, body, options);
    if (answer.type === "ok" || !answer.ended) return answer;
    // The request never ran: it goes on over the road that replaces this one. A road opened
    // again that refuses it in turn is given up for the invoke road.
    const next = await this.replace(road, answer.error);
    const again = await next.call(method, body, options);
    if (again.type === "ok" || !again.ended) return again;
    const last = await this.replace(next, again.error, true);
    return last.call(method, body, options);
  }

  // Calls that find the same road refused share one replacement.
  private replace(refused: Road, why: string, giveUp = false): Promise<Road> {
    if (this.current !== refused) return Promise.resolve(this.current);
    if (!this.replacing) {
      this.replacing = (async () => {
        let next: Road;
        const opened = giveUp ? null : await openFast(this.bridge, this.route);
        if (opened && opened.type === "ok") {
          next = opened.road;
        } else {
          next = new InvokeRoad(this.bridge);
          this.whyNotFast = opened ? opened.error : why;
        }
        this.current = next;
        this.replacing = null;
        return next;
      })();
    }
    return this.replacing;
  }
}

export async function openRoad(bridge: NativeBridge): Promise<OpenedRoad> {
  const slow = (whyNotFast: string): OpenedRoad => ({ road: new InvokeRoad(bridge), whyNotFast });
  let info: TransportInfo;
  try {
    info = (await bridge.invoke("transport_info")) as TransportInfo;
  } catch (reason) {
    return slow(errorText(reason));
  }
  if (!info.fast || info.carrier !== "scheme" || !info.route) {
    return slow(info.whyNot ?? "the shell offers no carrier this page knows");
  }
  const opened = await openFast(bridge, info.route);
  if (opened.type === "error") return slow(opened.error);
  return { road: new ReopeningRoad(bridge, info.route, opened.road), whyNotFast: null };
}

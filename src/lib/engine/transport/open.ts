// Picks the page's road: the fast road when the shell built it and it answers, the invoke road
// otherwise, with the reason.

import { type NativeBridge, type Road, InvokeRoad, SchemeRoad, errorText } from "./roads";
import { Method, type TransportInfo } from "./roadFrames";

export type OpenedRoad = { road: Road; whyNotFast: string | null };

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
  const opened = await SchemeRoad.open(bridge, info.route);
  if (opened.type === "error") return slow(opened.error);
  // A road that cannot echo an empty ping is no road.
  const proof = await opened.road.call(Method.ping, new Uint8Array());
  if (proof.type === "error") return slow(proof.error);
  return { road: opened.road, whyNotFast: null };
}

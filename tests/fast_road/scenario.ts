// The end-to-end scenario, run by a test build of the program inside its real windows. Each
// window's page runs it at every load and reports what it saw through the test command
// `e2e_report`; the program exits when the main window reports its last phase.
//
//   main, first load:   both roads, long answers, stored files, a sandboxed frame, then a
//                       request left running while the page reloads
//   main, after reload: the old generation posted nothing; a new one works; then a request
//                       left running while the program ends the page's renderer
//   main, after crash:  the same, once the program loaded the page again
//   tray:               both roads are refused
//
// The program keeps the phase and the last generation, since a page that ends keeps nothing.

import { StoredFiles } from "../../src/lib/engine/transport/files";
import { ReopeningRoad, openRoad } from "../../src/lib/engine/transport/open";
import { type Answer, InvokeRoad, type NativeBridge, type Road, SchemeRoad } from "../../src/lib/engine/transport/roads";
import { SharedRoad, sharedBuffers } from "../../src/lib/engine/transport/shared";
import { Method, payload } from "../../src/lib/engine/transport/roadFrames";
import { sameBytes, standInBytes } from "./pattern";

type Check = { name: string; ok: boolean; detail?: string };

const bridge = (globalThis as { __TG_INTERNALS__?: NativeBridge }).__TG_INTERNALS__;
const MiB = 1024 * 1024;
const checks: Check[] = [];

function check(name: string, ok: boolean, detail?: unknown): void {
  checks.push({ name, ok, detail: detail === undefined ? undefined : String(detail) });
}

type Next = { next: string; generation: number };

function report(phase: string, done: boolean, next?: Next): Promise<unknown> {
  if (!bridge) return Promise.resolve();
  return bridge.invoke("e2e_report", { window: location.pathname, phase, done, checks, ...next });
}

function bytesOf(answer: Answer): Uint8Array {
  return answer.type === "ok" ? answer.bytes : new Uint8Array();
}

async function roadsCarryPingsAndLongAnswers(fast: Road, slow: Road): Promise<void> {
  const ping = standInBytes(4096, 1);
  for (const road of [fast, slow]) {
    const echoed = await road.call(Method.ping, ping);
    check(`${road.kind}: ping of 4,096 bytes comes back unchanged`, sameBytes(bytesOf(echoed), ping), echoed.type);
  }
  const expected = standInBytes(20 * MiB, 3);
  for (const road of [fast, slow]) {
    const answer = await road.call(Method.mirrorScan, payload.mirrorScan(`size:${20 * MiB}:3`));
    check(`${road.kind}: a 20 MiB answer fetched in pages is whole`, sameBytes(bytesOf(answer), expected),
      answer.type === "error" ? answer.error : bytesOf(answer).length);
  }
  const big = standInBytes(20 * MiB, 5);
  const echoed = await slow.call(Method.ping, big);
  check("invoke: a 20 MiB ping comes back whole", sameBytes(bytesOf(echoed), big));
}

async function storedFilesRoundTrip(fast: Road, slow: Road): Promise<void> {
  const key = "b/" + "e".repeat(64);
  const bytes = standInBytes(20 * MiB + 17, 9);
  const store = new StoredFiles(fast, bridge as NativeBridge);
  const written = await store.write(key, bytes);
  check("files: 20 MiB written in slices and committed", written.type === "ok", JSON.stringify(written));
  for (const road of [fast, slow]) {
    const read = await new StoredFiles(road, bridge as NativeBridge).read(key);
    check(`${road.kind}: the stored file reads back byte for byte`,
      read.type === "ok" && sameBytes(read.value, bytes));
  }
  const listing = await store.open();
  const listed = listing.type === "ok" ? listing.value.files.map((file) => `${file.rel}=${file.size}`) : [];
  check("files: files_open lists exactly the committed file", JSON.stringify(listed) === JSON.stringify([`${key}=${bytes.length}`]),
    JSON.stringify(listing));
  check("files: files_touch answers null", (await store.touch(key)).type === "ok");
  const room = await store.room();
  check("files: files_room answers some room", room.type === "ok" && room.value.total > 0 && room.value.free <= room.value.total);
  check("files: files_remove answers null", (await store.remove([key])).type === "ok");
  const after = await store.stored();
  check("files: nothing is listed after removal", after.type === "ok" && after.value.length === 0, JSON.stringify(after));
}

// A sandboxed frame has no bridge and an opaque origin: whatever it sends is refused. Its
// page comes from a route of the test build, since the app's policy allows no inline script.
function sandboxedFrameIsRefused(): Promise<void> {
  return new Promise((resolve) => {
    const frame = document.createElement("iframe");
    frame.setAttribute("sandbox", "allow-scripts");
    frame.src = `${location.origin}/__tg/e2e/frame.html`;
    const timer = setTimeout(() => finish(["no answer"]), 10_000);
    function finish(got: string[]) {
      clearTimeout(timer);
      window.removeEventListener("message", listener);
      frame.remove();
      const refused = got.length === 4 && got.every((g) => !g.endsWith(":200")) && got[2] === "bridge:undefined" &&
        got[3] === "shared:undefined";
      check("sandboxed frame: init and ping are refused, and it has neither bridge nor shared buffers", refused, got.join(" "));
      resolve();
    }
    function listener(event: MessageEvent) {
      const data = event.data as { sandboxed?: string[] };
      if (data && Array.isArray(data.sandboxed)) finish(data.sandboxed);
    }
    window.addEventListener("message", listener);
    document.body.appendChild(frame);
  });
}

// A navigation the shell refuses leaves the page where it is but ends the road's generation:
// the road opens again by itself and the page's next request goes through.
async function refusedNavigationKeepsTheFastRoad(road: ReopeningRoad): Promise<void> {
  const before = road.generation ?? 0;
  const here = location.href;
  // A live loopback page: WebKit itself blocks well-known ports such as 9 before any load.
  const elsewhere = String(await bridge?.invoke("e2e_elsewhere"));
  location.href = elsewhere + "elsewhere";
  await new Promise((resolve) => setTimeout(resolve, 1500));
  const ping = standInBytes(64, 4);
  const echoed = await road.call(Method.ping, ping);
  check("refused navigation: the page stays", location.href === here, location.href);
  check("refused navigation: the road opens again on a new generation and answers",
    road.kind === "fast" && (road.generation ?? 0) > before && sameBytes(bytesOf(echoed), ping),
    `${road.kind} ${before} -> ${road.generation} ${echoed.type === "error" ? echoed.error : ""}`);
}

async function mainFirstLoad(): Promise<void> {
  if (!bridge) return;
  const opened = await openRoad(bridge);
  check("transport_info leads to the fast road", opened.road.kind === "fast", opened.whyNotFast);
  check("the fast road rides the shared buffers", opened.road instanceof ReopeningRoad && opened.road.carrier === "shared",
    opened.road instanceof ReopeningRoad ? opened.road.carrier : "not reopening");
  if (opened.road.kind !== "fast") return void report("first", true);
  const fast = opened.road;
  const slow = new InvokeRoad(bridge);
  await roadsCarryPingsAndLongAnswers(fast, slow);
  await storedFilesRoundTrip(fast, slow);
  await sandboxedFrameIsRefused();
  if (!(fast instanceof ReopeningRoad)) return void report("first", true);
  await refusedNavigationKeepsTheFastRoad(fast);
  await report("first", false, { next: "after reload", generation: fast.generation ?? 0 });
  // A request the stand-in holds for a while, then a reload while a worker serves it.
  void fast.call(Method.mirrorScan, payload.mirrorScan("slow:1500"));
  setTimeout(() => location.reload(), 100);
}

// The page before this one left a request with a worker and went: its frame must not have
// been posted, and this page load must have a generation of its own.
async function afterPageWent(phase: string, previous: number, framesDropped: number): Promise<SchemeRoad | null> {
  if (!bridge) return null;
  await new Promise((resolve) => setTimeout(resolve, 2500));
  const stats = (await bridge.invoke("e2e_stats")) as { framesDropped: number };
  check(`${phase}: the old generation's frame was not posted`, stats.framesDropped === framesDropped,
    JSON.stringify(stats));
  const reopened = await SchemeRoad.open(bridge, "/__tg/road/");
  check(`${phase}: the new page load has a new generation`,
    reopened.type === "ok" && reopened.road.generation > previous, JSON.stringify(reopened));
  if (reopened.type === "error") return null;
  const ping = standInBytes(16, 2);
  check(`${phase}: the new generation answers`,
    sameBytes(bytesOf(await reopened.road.call(Method.ping, ping)), ping));
  return reopened.road;
}

async function mainAfterReload(previous: number): Promise<void> {
  const road = await afterPageWent("after reload", previous, 1);
  if (!bridge || !road) return void report("after reload", true);
  await report("after reload", false, { next: "after crash", generation: road.generation });
  void road.call(Method.mirrorScan, payload.mirrorScan("slow:1500"));
  // The program ends this page's renderer while a worker serves the request, then loads the
  // page again.
  await bridge.invoke("e2e_crash");
}

async function mainAfterCrash(previous: number): Promise<void> {
  await afterPageWent("after crash", previous, 2);
  await report("after crash", true);
}

async function trayIsRefused(): Promise<void> {
  if (!bridge) return;
  try {
    await bridge.invoke("transport_info");
    check("tray: transport_info is refused", false);
  } catch (reason) {
    check("tray: transport_info is refused", reason === "Command transport_info not allowed by ACL", reason);
  }
  const slow = await new InvokeRoad(bridge).call(Method.ping, new Uint8Array(4));
  check("tray: transport_call is refused", slow.type === "error" && slow.error === "Command transport_call not allowed by ACL",
    JSON.stringify(slow));
  const init = await bridge.route("/__tg/road/init", { method: "POST" });
  check("tray: the fast road's init is refused", init.status === 403, init.status);
  const buffers = sharedBuffers();
  const shared = buffers ? await SharedRoad.open(buffers) : { type: "error" as const, error: "no buffers" };
  check("tray: the shared buffers are refused", shared.type === "error" && shared.error.endsWith("E_ACCESSDENIED"),
    JSON.stringify(shared));
  await report("tray", true);
}

async function start(): Promise<void> {
  if (location.pathname.endsWith("tray.html")) return trayIsRefused();
  if (!bridge) return;
  const { phase, generation } = (await bridge.invoke("e2e_phase")) as { phase: string; generation: number };
  if (phase === "first") return mainFirstLoad();
  if (phase === "after reload") return mainAfterReload(generation);
  return mainAfterCrash(generation);
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", () => void start());
else void start();

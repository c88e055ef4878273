// The network script inside the real host: the web pieces' table that Vitest runs over Node's
// own, here over the globals the script defined, then the shape of those globals.
import { outcomeOf, webCases, type WebGlobals } from "../../../src/helper/net/webCases";

interface TestOps {
  op_test_record(line: string): void;
}
const helper = globalThis as unknown as { __tgHelper: { core: { ops: TestOps } } } & Record<string, unknown>;
const note = (line: string) => helper.__tgHelper.core.ops.op_test_record(line);

for (const c of webCases) {
  const got = await outcomeOf(() => c.run(globalThis as unknown as WebGlobals));
  note(got === c.expect ? `${c.name}: ok` : `${c.name}: got ${got}; want ${c.expect}`);
}
note(`cases: ${webCases.length}`);

const names = [
  "__TG_HELPER_ENV__",
  "DOMException",
  "Event",
  "MessageEvent",
  "CloseEvent",
  "EventTarget",
  "AbortSignal",
  "AbortController",
  "performance",
  "btoa",
  "atob",
  "URL",
  "URLSearchParams",
  "Headers",
  "Response",
  "fetch",
  "tgHelperSession",
  "WebSocket",
];
const shapes = names.map((name) => {
  const d = Object.getOwnPropertyDescriptor(globalThis, name);
  return d !== undefined && d.writable === true && d.configurable === true && d.enumerable === false;
});
note(`globals defined, writable, configurable, hidden: ${shapes.every(Boolean)}`);
const absent = ["Request", "Blob", "FormData", "XMLHttpRequest", "ReadableStream", "EventSource", "navigator"];
note(`absent: ${absent.filter((name) => name in globalThis).join() || "none present"}`);
note(`env: ${JSON.stringify(helper.__TG_HELPER_ENV__)} frozen ${Object.isFrozen(helper.__TG_HELPER_ENV__)}`);

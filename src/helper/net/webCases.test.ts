// The web pieces' table over the helper's classes and over Node 20's own: where the helper
// departs from Node, the case says so and why.
import { describe, expect, it } from "vitest";
import { FakeCore } from "./fakeCore";
import { buildNetwork } from "./network";
import { outcomeOf, webCases, type WebGlobals } from "./webCases";

const helper = buildNetwork(new FakeCore()) as unknown as WebGlobals;
const node: WebGlobals = {
  URL,
  URLSearchParams,
  Headers,
  atob,
  btoa,
  Event,
  EventTarget,
  AbortSignal,
  AbortController,
  DOMException,
};

describe("the network script's web pieces", () => {
  it.each(webCases)("$name", async (c) => {
    expect(await outcomeOf(() => c.run(helper))).toBe(c.expect);
    expect(await outcomeOf(() => c.run(node))).toBe(c.node ?? c.expect);
    if (c.node !== undefined) expect(c.departure, "a departure says why").toBeTruthy();
  });
});

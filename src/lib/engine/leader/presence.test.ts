import { describe, expect, test } from "vitest";
import { guardedPresence, pagePresence, type Presence } from "./presence";

/** A stand-in for the page's globals: a document with its visibility, the online flag, events. */
function page(visibility: string | undefined, onLine: unknown) {
  const handlers = new Map<string, Set<() => void>>();
  const target = {
    addEventListener: (t: string, f: () => void) => void (handlers.get(t) ?? handlers.set(t, new Set()).get(t))?.add(f),
    removeEventListener: (t: string, f: () => void) => void handlers.get(t)?.delete(f),
  };
  const scope = { ...target, navigator: { onLine }, document: visibility === undefined ? undefined : { visibilityState: visibility, ...target } };
  const fire = (t: string): void => {
    for (const f of [...(handlers.get(t) ?? [])]) f();
  };
  const count = (): number => [...handlers.values()].reduce((n, s) => n + s.size, 0);
  return { scope: scope as unknown as typeof globalThis, fire, count };
}

describe("the page's presence", () => {
  test.each([
    ["a shown page online", "visible", true, true, true],
    ["a hidden page", "hidden", true, false, true],
    ["offline", "visible", false, true, false],
    ["no document and no online flag (the helper host)", undefined, undefined, true, true],
  ])("%s", (_name, visibility, onLine, shown, online) => {
    const p = pagePresence(page(visibility, onLine).scope);
    expect(p.shown()).toBe(shown);
    expect(p.online()).toBe(online);
  });

  test("hears visibility and the online flag, and stops hearing", () => {
    const pg = page("visible", true);
    const heard: string[] = [];
    const stop = pagePresence(pg.scope).listen({ visibility: () => heard.push("v"), online: () => heard.push("on"), offline: () => heard.push("off") });
    pg.fire("visibilitychange");
    pg.fire("offline");
    pg.fire("online");
    stop();
    pg.fire("online");
    expect(heard).toEqual(["v", "off", "on"]);
    expect(pg.count()).toBe(0);
  });

  test("a presence that throws counts as shown and online, and one whose listen throws is heard not at all", () => {
    const broken: Presence = {
      shown: () => {
        throw new Error("no document");
      },
      online: () => {
        throw new Error("no navigator");
      },
      listen: () => {
        throw new Error("no events");
      },
    };
    const p = guardedPresence(broken);
    expect(p.shown()).toBe(true);
    expect(p.online()).toBe(true);
    expect(() => p.listen({})()).not.toThrow();
  });
});

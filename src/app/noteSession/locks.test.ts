import { describe, expect, test } from "vitest";

import { webLocks } from "./locks";

/** A lock manager that refuses the first `refusals` requests at once (as a page going away does) and then holds the rest. */
function refusingManager(refusals: number) {
  const asked: string[] = [];
  return {
    asked,
    request(name: string, _options: object, _fn: (lock: unknown) => Promise<unknown>): Promise<unknown> {
      asked.push(name);
      if (asked.length <= refusals) return Promise.reject(new DOMException("The page is going away.", "AbortError"));
      return new Promise(() => undefined);
    },
  };
}

const microtasks = async (n: number) => {
  for (let i = 0; i < n; i++) await Promise.resolve();
};
const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

describe("the sitting lock over Web Locks", () => {
  test("a refused request is asked again from a task of its own, never from the refusal itself", async () => {
    // A going page refuses each request it is given; asking again from the refusal kept its
    // teardown refusing for good, and the page process spun (a reload never came back).
    const manager = refusingManager(1_000);
    const release = webLocks(manager).hold("tesselgrove:editor-session:E1");
    await microtasks(50);
    expect(manager.asked).toHaveLength(1);
    await nextTask();
    await microtasks(5);
    expect(manager.asked).toHaveLength(2);
    release();
    await nextTask();
    await nextTask();
    expect(manager.asked).toHaveLength(2);
  });

  test("a lock taken away is asked for again while the session holds it", async () => {
    const manager = refusingManager(1);
    webLocks(manager).hold("tesselgrove:editor-session:E2");
    await nextTask();
    await nextTask();
    expect(manager.asked).toEqual(["tesselgrove:editor-session:E2", "tesselgrove:editor-session:E2"]);
  });
});

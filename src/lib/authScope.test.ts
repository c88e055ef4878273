import { beforeEach, describe, expect, test, vi } from "vitest";
import type { ScopeStore } from "./authScope";

type Scope = typeof import("./authScope");
let scope: Scope;
beforeEach(async () => {
  vi.resetModules();
  scope = await import("./authScope");
});

function watchedStore() {
  const map = new Map<string, string>();
  const state: { fire?: (key: string | null, o: string | null, n: string | null) => void; watching: number } = { watching: 0 };
  const store: ScopeStore = {
    get: (k) => map.get(k) ?? null,
    set: (k, v) => void map.set(k, v),
    remove: (k) => void map.delete(k),
    watch: (l) => {
      state.watching++;
      state.fire = l;
      return () => {
        state.watching--;
        delete state.fire;
      };
    },
  };
  return { map, state, store };
}

describe("account scope", () => {
  test("a write of the person before the store is installed is named with its stack", () => {
    scope.signIn("early", null);
    expect(() => scope.installScopeStore(watchedStore().store)).toThrow(
      /^The signed-in account was written before the composition root installed its store \(lib\/authScope\.ts\), first here: /,
    );
  });

  test("another tab's sign-in raises the generation once, telling of the replaced account first; watched only while someone listens", () => {
    const { map, state, store } = watchedStore();
    scope.installScopeStore(store);
    scope.signIn("u1", "0ABCDEFGHJKMN");
    const check = scope.captureAccount();
    const told: string[] = [];
    expect(state.watching).toBe(0);
    const off = scope.subscribeAuthScope(() => told.push("scope"));
    const offReplaced = scope.subscribeAccountReplaced((from, to) => told.push(`${from}->${to}`));
    expect(state.watching).toBe(1);
    const before = scope.getAuthGeneration();
    map.set(scope.USER_KEY, "u2");
    state.fire?.(scope.USER_KEY, "u1", "u2");
    expect(told).toEqual(["u1->u2", "scope"]);
    expect(scope.getAuthGeneration()).toBe(before + 1);
    expect(() => check()).toThrow(scope.StaleSessionError);
    state.fire?.(null, null, null);
    expect(scope.getAuthGeneration()).toBe(before + 2);
    off();
    offReplaced();
    expect(state.watching).toBe(0);
  });

  test("a scoped shelf holds for its call; a call wrapped now runs later in this shelf and fails once the account moved", () => {
    scope.installScopeStore(watchedStore().store);
    scope.signIn("u1", "0ABCDEFGHJKMN");
    expect(scope.withShelf("1ABCDEFGHJKMN", () => scope.getAuthShelfId())).toBe("1ABCDEFGHJKMN");
    expect(scope.getAuthShelfId()).toBe("0ABCDEFGHJKMN");
    const later = scope.inScope(() => scope.getAuthShelfId());
    scope.signIn("u1", "2ABCDEFGHJKMN");
    expect(later()).toBe("0ABCDEFGHJKMN");
    scope.signIn("u3", null);
    expect(() => later()).toThrow("The signed-in account changed during this operation.");
  });
});

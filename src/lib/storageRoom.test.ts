import { afterEach, describe, expect, test, vi } from "vitest";
import { persistStorage, resetStorageSignals, storageRoomMayHaveCome, subscribeStorageRoom } from "./storageRoom";

afterEach(() => {
  resetStorageSignals();
  vi.unstubAllGlobals();
});

describe("storage signals", () => {
  test("the room signal reaches every listener, whatever one throws", () => {
    const heard: string[] = [];
    subscribeStorageRoom(() => {
      heard.push("a");
      throw new Error("a listener's fault");
    });
    const stop = subscribeStorageRoom(() => heard.push("b"));
    storageRoomMayHaveCome();
    stop();
    storageRoomMayHaveCome();
    expect(heard).toEqual(["a", "b", "a"]);
  });

  test("with no storage manager (the window's web view) persistStorage answers false once and never asks again", async () => {
    vi.stubGlobal("navigator", {});
    expect(await persistStorage()).toBe(false);
    const persist = vi.fn(async () => true);
    vi.stubGlobal("navigator", { storage: { persist } });
    expect(await persistStorage()).toBe(false);
    expect(persist).not.toHaveBeenCalled();
  });

  test("asks once where the platform can; a failing ask is false", async () => {
    const persist = vi.fn(async () => true);
    vi.stubGlobal("navigator", { storage: { persisted: async () => false, persist } });
    expect(await Promise.all([persistStorage(), persistStorage()])).toEqual([true, true]);
    expect(persist).toHaveBeenCalledTimes(1);
    resetStorageSignals();
    vi.stubGlobal("navigator", { storage: { persisted: () => Promise.reject(new Error("no")) } });
    expect(await persistStorage()).toBe(false);
  });
});

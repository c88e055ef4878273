import { describe, expect, test } from "vitest";
import { DeviceFullError } from "../../shared/src/engine/disk/contract";
import { DEVICE_FULL_KEY, DeviceFullSignal } from "./deviceFull";

function scope() {
  const kept = new Map<string, string>();
  let other: (() => void) | undefined;
  const storage = { getItem: (k: string) => kept.get(k) ?? null, setItem: (k: string, v: string) => void kept.set(k, v), removeItem: (k: string) => void kept.delete(k) };
  return {
    kept,
    otherWindowWrites: (v: string | null) => {
      if (v === null) kept.delete(DEVICE_FULL_KEY);
      else kept.set(DEVICE_FULL_KEY, v);
      other?.();
    },
    scope: {
      storage: () => storage,
      watch: (fn: () => void) => {
        other = fn;
        return () => (other = undefined);
      },
    },
  };
}

describe("the device-full signal", () => {
  test('"leases" alone is "coordination"; adding "files" is "changes"; an empty list removes the key', () => {
    const s = scope();
    const signal = new DeviceFullSignal(s.scope);
    expect(signal.kind()).toBeNull();
    signal.markFull("leases");
    expect(signal.kind()).toBe("coordination");
    signal.markFull("files");
    expect(signal.kind()).toBe("changes");
    expect(JSON.parse(s.kept.get(DEVICE_FULL_KEY) ?? "")).toEqual(["files", "leases"]);
    signal.markRoom("files");
    signal.markRoom("leases");
    expect(signal.isFull()).toBe(false);
    expect(s.kept.has(DEVICE_FULL_KEY)).toBe(false);
  });

  test("writes and tells only on a change; hears other windows; ignores unknown names", () => {
    const s = scope();
    s.kept.set(DEVICE_FULL_KEY, JSON.stringify(["replica", "constructor", 5, "__proto__"]));
    const signal = new DeviceFullSignal(s.scope);
    let told = 0;
    signal.subscribe(() => told++);
    expect(signal.kind()).toBe("changes");
    signal.markFull("replica");
    signal.markRoom("shelves");
    expect(told).toBe(0);
    s.otherWindowWrites(null);
    expect(told).toBe(1);
    expect(signal.isFull()).toBe(false);
    s.otherWindowWrites("not json");
    expect(signal.isFull()).toBe(false);
  });

  test("a quota error marks the place and comes back as DeviceFullError; others as they are", () => {
    const signal = new DeviceFullSignal(scope().scope);
    const quota = Object.assign(new Error("quota"), { name: "QuotaExceededError" });
    const got = signal.asDeviceFull(quota, "files");
    expect(got).toBeInstanceOf(DeviceFullError);
    expect(signal.kind()).toBe("changes");
    const other = new Error("other");
    expect(signal.asDeviceFull(other)).toBe(other);
  });

  test("with no local storage the state lives in memory and nothing throws", () => {
    const signal = new DeviceFullSignal({ storage: () => undefined, watch: () => () => undefined });
    signal.markFull();
    expect(signal.isFull()).toBe(true);
    signal.markRoom();
    expect(signal.isFull()).toBe(false);
  });
});

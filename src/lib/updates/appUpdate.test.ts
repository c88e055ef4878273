import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { AppUpdates, CHECK_EVERY_MS, FIRST_CHECK_MS, testDelays, updateButtonText, updateTooltip, type AppUpdatePorts } from "./appUpdate";

function rig(answers: (() => unknown)[], saveAll: () => Promise<boolean> = async () => true) {
  const calls: string[] = [];
  const logs: string[] = [];
  let i = 0;
  const ports: AppUpdatePorts = {
    invoke: async (command) => {
      calls.push(command);
      if (command === "update_install") return null;
      const next = answers[Math.min(i, answers.length - 1)]!;
      i += 1;
      return next();
    },
    timers: { set: (run, ms) => setTimeout(run, ms), clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
    saveAll,
    log: (line) => void logs.push(line),
  };
  return { updates: new AppUpdates(ports), calls, logs };
}

const checks = (calls: string[]) => calls.filter((c) => c === "update_check").length;

describe("the update watcher", () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());

  it("checks 60 s after the first subscriber, then every 6 hours; a version makes it ready", async () => {
    const { updates, calls } = rig([() => null, () => ({ version: "0.2.0", required: false })]);
    expect(checks(calls)).toBe(0);
    const heard = vi.fn();
    updates.subscribe(heard);
    updates.subscribe(() => undefined);
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_MS - 1);
    expect(checks(calls)).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(checks(calls)).toBe(1);
    expect(updates.getSnapshot()).toEqual({ status: "none" });
    await vi.advanceTimersByTimeAsync(CHECK_EVERY_MS);
    expect(checks(calls)).toBe(2);
    expect(updates.getSnapshot()).toEqual({ status: "ready", version: "0.2.0", required: false });
    expect(heard).toHaveBeenCalledTimes(1);
  });

  it("a failed check is logged and the next still comes; failing every time, nothing shows", async () => {
    const { updates, calls, logs } = rig([
      () => {
        throw "no route to the update service";
      },
    ]);
    updates.subscribe(() => undefined);
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_MS + 3 * CHECK_EVERY_MS);
    expect(checks(calls)).toBe(4);
    expect(updates.getSnapshot()).toEqual({ status: "none" });
    expect(logs).toEqual(Array(4).fill("[updates] the check did not finish:"));
  });

  it("an empty answer leaves a ready state as it was", async () => {
    const { updates } = rig([() => ({ version: "0.3.0", required: true }), () => null, () => ({ version: "" })]);
    updates.subscribe(() => undefined);
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_MS + 2 * CHECK_EVERY_MS);
    expect(updates.getSnapshot()).toEqual({ status: "ready", version: "0.3.0", required: true });
  });
});

describe("restarting into the update", () => {
  it("answers none before an update is ready, unsaved when a tab could not save, else restarting", async () => {
    let saved = false;
    const { updates, calls } = rig([() => ({ version: "0.2.0", required: false })], async () => saved);
    expect(await updates.restartToUpdate()).toEqual({ status: "none" });
    await updates.check();
    expect(await updates.restartToUpdate()).toEqual({ status: "unsaved" });
    expect(calls).not.toContain("update_install");
    saved = true;
    expect(await updates.restartToUpdate()).toEqual({ status: "restarting" });
    expect(calls).toContain("update_install");
  });

  it("a failed install answers failed and is logged; a second press while one runs is ignored", async () => {
    const logs: string[] = [];
    let release: (v: boolean) => void = () => undefined;
    const updates = new AppUpdates({
      invoke: async (command) => {
        if (command === "update_install") throw "no update is ready";
        return { version: "1.0.0" };
      },
      timers: { set: () => 0, clear: () => undefined },
      saveAll: () => new Promise<boolean>((r) => (release = r)),
      log: (line) => void logs.push(line),
    });
    await updates.check();
    const first = updates.restartToUpdate();
    expect(await updates.restartToUpdate()).toEqual({ status: "none" });
    release(true);
    expect(await first).toEqual({ status: "failed" });
    expect(logs).toContain("[updates] the install did not start:");
  });
});

describe("the button's words", () => {
  it.each([
    [{ status: "ready", version: "0.2.0", required: false } as const, null, "Restart to update", "Version 0.2.0 is ready. Restart to update."],
    [{ status: "ready", version: "0.2.0", required: true } as const, null, "Restart to update", "This version can no longer sync. Restart to update to 0.2.0."],
    [{ status: "ready", version: "0.2.0", required: false } as const, "unsaved" as const, "Try again to update", "Some words could not be saved yet, so Tessel Grove did not restart. Try again in a moment."],
    [{ status: "ready", version: "0.2.0", required: false } as const, "failed" as const, "Try again to update", "The update did not start. Try again."],
  ])("%j after %s", (state, last, text, tooltip) => {
    expect(updateButtonText(last)).toBe(text);
    expect(updateTooltip(state, last)).toBe(tooltip);
  });

  it("test delays come only from the test build's run record", () => {
    expect(testDelays(undefined)).toBeUndefined();
    expect(testDelays({ VITE_API_URL: "x" })).toBeUndefined();
    expect(testDelays({ TG_UPDATE_FIRST_CHECK_MS: "500", TG_UPDATE_CHECK_EVERY_MS: 1000 })).toEqual({ first: 500, every: 1000 });
    expect(testDelays({ TG_UPDATE_FIRST_CHECK_MS: "soon" })).toEqual({ first: FIRST_CHECK_MS, every: CHECK_EVERY_MS });
  });
});

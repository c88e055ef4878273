import { describe, expect, test } from "vitest";

import { gatherUnsent } from "./unsent";
import { Vault, VAULT_WAIT_MS, type VaultPorts } from "./vault";

/// Tabs on one channel with a clock the test moves: each sleep moves it on.
function tabs(specs: { id: string; saves?: boolean | "silent"; visible?: boolean }[]) {
  const clock = { now: 0 };
  const hearers = new Map<string, (m: unknown) => void>();
  const logs: string[] = [];
  const vaults = new Map<string, Vault>();
  for (const spec of specs) {
    const ports: VaultPorts = {
      tabId: spec.id,
      post: (message) => {
        for (const [id, hear] of hearers) if (id !== spec.id) queueMicrotask(() => hear(structuredClone(message)));
      },
      hear: (listener) => {
        hearers.set(spec.id, listener);
        return () => void hearers.delete(spec.id);
      },
      visibleTabs: async () => specs.filter((s) => s.visible !== false).map((s) => s.id),
      saveOwn: async () => {
        if (spec.saves === "silent") return new Promise<boolean>(() => undefined);
        return spec.saves !== false;
      },
      now: () => clock.now,
      sleep: async (ms) => {
        clock.now += ms;
        await new Promise((resolve) => setImmediate(resolve));
      },
      log: (line) => void logs.push(line),
    };
    const vault = new Vault(ports);
    vault.start();
    vaults.set(spec.id, vault);
  }
  return { vaults, clock, logs };
}

describe("asking the other tabs to save", () => {
  test.each([
    { name: "every visible tab saved", specs: [{ id: "a" }, { id: "b" }, { id: "c" }], exp: true, waited: false },
    { name: "a tab could not save", specs: [{ id: "a" }, { id: "b", saves: false as const }], exp: false, waited: false },
    { name: "a visible tab stays silent until the 3,000 ms are up", specs: [{ id: "a" }, { id: "b", saves: "silent" as const }], exp: false, waited: true },
    { name: "a hidden tab is not waited for", specs: [{ id: "a" }, { id: "b", saves: "silent" as const, visible: false }], exp: true, waited: false },
  ])("$name", async ({ specs, exp, waited }) => {
    const { vaults, clock, logs } = tabs(specs);
    expect(await vaults.get("a")!.saveAll(null, true)).toBe(exp);
    expect(clock.now >= VAULT_WAIT_MS).toBe(waited);
    expect(logs.some((l) => l.startsWith("[tabs] another tab of this account has not saved what it holds:"))).toBe(!exp);
  });
});

describe("what is unsent here", () => {
  test("joins the providers, and a provider that fails counts as something unsent", async () => {
    const joined = await gatherUnsent([
      () => ({ keptOnlyHere: ["Walks"], shown: { changes: [{ shelfId: "S", numbers: [3] }], drafts: [] } }),
      async () => ({ rescued: 2, shown: { drafts: [{ shelfId: "S", key: "n1" }] } }),
    ]);
    expect(joined).toEqual({
      keptOnlyHere: ["Walks"],
      unsent: true,
      rescued: 2,
      shown: { changes: [{ shelfId: "S", numbers: [3] }], drafts: [{ shelfId: "S", key: "n1" }] },
    });
    expect((await gatherUnsent([() => Promise.reject(new Error("gone"))])).unsent).toBe(true);
    expect(await gatherUnsent([])).toEqual({ keptOnlyHere: [], unsent: false, rescued: 0, shown: { changes: [], drafts: [] } });
  });
});

import { describe, expect, it } from "vitest";

import type { SettingMark } from "../../../shared/src/marks/marks";
import { UI_SETTINGS_KEY, UiSettingsStore } from "../../lib/ui/settings";
import { localeWeekStart, localPersonSettings, PreferenceStore, settingsOfMarks } from "./preferences";

function memory() {
  const map = new Map<string, string>();
  let writes = 0;
  return {
    map,
    writes: () => writes,
    getItem: (k: string) => map.get(k) ?? null,
    setItem: (k: string, v: string) => {
      writes += 1;
      map.set(k, v);
    },
  };
}

function rig(locale: 0 | 1 = 1) {
  const device = memory();
  const person = memory();
  const store = new PreferenceStore(localPersonSettings(() => person), new UiSettingsStore(() => device), () => locale);
  return { store, device, person };
}

describe("preferences", () => {
  it("defaults: recent 5, week start from the locale, ask before trash on", () => {
    expect(rig(0).store.read()).toMatchObject({ recentCount: 5, weekStart: 0, askBeforeTrash: true });
    expect(rig(1).store.read().weekStart).toBe(1);
  });

  it("a device change is merged, normalised and stored only when it changed; zoom stays within 70..150", () => {
    const { store, device } = rig();
    expect(store.setDevicePreferences({ appZoom: 400 }).appZoom).toBe(150);
    expect(store.setDevicePreferences({ noteZoom: 10, displayTheme: "nonsense" })).toMatchObject({ noteZoom: 70, displayTheme: "simulated", appZoom: 150 });
    const writes = device.writes();
    store.setDevicePreferences({ appZoom: 150 });
    store.setDevicePreferences({ __proto__: { appZoom: 90 } } as unknown as Record<string, unknown>);
    expect(device.writes()).toBe(writes);
    expect(JSON.parse(device.map.get(UI_SETTINGS_KEY)!)).toMatchObject({ appZoom: 150, noteZoom: 70 });
  });

  it("the person's three settings: valid values are kept, invalid ones leave what is in force", async () => {
    const { store } = rig();
    expect(await store.setRecentCount({ count: 12 })).toBe(12);
    expect(await store.setRecentCount({ count: 21 })).toBe(12);
    expect(await store.setRecentCount({ count: 2.5 })).toBe(12);
    expect(await store.setWeekStart({ weekStart: 0 })).toBe(0);
    expect(await store.setWeekStart({ weekStart: "1" })).toBe(0);
    expect(await store.setAskBeforeTrash({ ask: false })).toBe(false);
    expect(await store.setAskBeforeTrash({ ask: 1 })).toBe(false);
    expect(store.read()).toMatchObject({ recentCount: 12, weekStart: 0, askBeforeTrash: false });
  });

  it("observers hear a change of either record, and follow a move to the person's marks", async () => {
    const { store } = rig();
    const seen: number[] = [];
    const stop = store.observer.subscribe(() => seen.push(store.observer.getSnapshot().recentCount));
    await store.setRecentCount({ count: 7 });
    const marks: SettingMark[] = [
      { family: "setting", name: "recentCount", at: 10, value: 3 },
      { family: "setting", name: "recentCount", at: 20, value: 9 },
      { family: "setting", name: "askBeforeTrash", at: 5, value: 0 },
    ];
    const listeners = new Set<() => void>();
    const port = settingsOfMarks(
      {
        view: () => ({ settings: marks }),
        write: async (request) => {
          marks.push(...request.queue.append);
          for (const l of listeners) l();
        },
        listen: (l) => {
          listeners.add(l);
          return () => listeners.delete(l);
        },
      },
      () => 30,
    );
    store.usePersonSettings(port);
    expect(store.read()).toMatchObject({ recentCount: 9, askBeforeTrash: false });
    await store.setRecentCount({ count: 4 });
    expect(marks.at(-1)).toEqual({ family: "setting", name: "recentCount", at: 30, value: 4 });
    expect(seen).toEqual([7, 9, 4]);
    stop();
  });

  it("the locale's first day: Sunday or Saturday give Sunday, others Monday", () => {
    // Node has `weekInfo`, WebKitGTK `getWeekInfo()`: either is read.
    expect(localeWeekStart("en-US")).toBe(0);
    expect(localeWeekStart("de-DE")).toBe(1);
    expect(localeWeekStart("ar-EG")).toBe(0);
    expect(localeWeekStart("not a locale!")).toBe(1);
  });
});

describe("the page's person settings", () => {
  it("keep to this page's storage while the person's marks are not open here", async () => {
    const { pagePersonSettings } = await import("./preferences");
    const person = memory();
    const port = pagePersonSettings(localPersonSettings(() => person));
    const heard: number[] = [];
    const stop = port.subscribe(() => heard.push(1));
    await port.write("recentCount", 9);
    expect(port.read()).toEqual({ recentCount: 9 });
    expect(heard).toHaveLength(1);
    stop();
  });
});

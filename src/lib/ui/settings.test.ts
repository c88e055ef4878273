import { describe, expect, it, vi } from "vitest";

import { DEFAULT_UI_SETTINGS, type KeyValueStore, normalizeUiSettings, UI_SETTINGS_KEY, UiSettingsStore, zoomSteps } from "./settings";

function memory(initial?: string): KeyValueStore & { data: Map<string, string> } {
  const data = new Map<string, string>();
  if (initial !== undefined) data.set(UI_SETTINGS_KEY, initial);
  return { data, getItem: (key) => data.get(key) ?? null, setItem: (key, value) => void data.set(key, value) };
}

describe("normalizeUiSettings", () => {
  const cases: { name: string; stored: unknown; expect: Partial<Record<keyof typeof DEFAULT_UI_SETTINGS, unknown>> }[] = [
    { name: "note zoom below the range is raised", stored: { noteZoom: 64 }, expect: { noteZoom: 70 } },
    { name: "note zoom above the range is lowered", stored: { noteZoom: 151 }, expect: { noteZoom: 150 } },
    { name: "a fractional zoom is rounded", stored: { noteZoom: 99.6 }, expect: { noteZoom: 100 } },
    { name: "a zoom given as text is the default", stored: { noteZoom: "120", appZoom: "90" }, expect: { noteZoom: 100, appZoom: 100 } },
    { name: "an infinite zoom is the default", stored: { appZoom: Infinity }, expect: { appZoom: 100 } },
    { name: "an unknown theme is Paper", stored: { displayTheme: "dark" }, expect: { displayTheme: "simulated" } },
    { name: "a known theme is kept", stored: { displayTheme: "night" }, expect: { displayTheme: "night" } },
    { name: "title sort without a direction ascends", stored: { shelfSort: { key: "title", dir: "x" } }, expect: { shelfSort: { key: "title", dir: "asc" } } },
    { name: "other sorts without a direction descend", stored: { shelfSort: { key: "created" } }, expect: { shelfSort: { key: "created", dir: "desc" } } },
    { name: "an unknown sort key is modified", stored: { shelfSort: { key: "size", dir: "asc" } }, expect: { shelfSort: { key: "modified", dir: "asc" } } },
    { name: "switches that are not booleans are the defaults", stored: { typewriterMode: "yes", copyStripsFrontmatter: 0 }, expect: { typewriterMode: false, copyStripsFrontmatter: true } },
    { name: "an array is the defaults", stored: [1, 2], expect: DEFAULT_UI_SETTINGS },
    { name: "null is the defaults", stored: null, expect: DEFAULT_UI_SETTINGS },
    {
      name: "inherited members are not read",
      stored: Object.assign(Object.create({ displayTheme: "night", noteZoom: 120 }) as object, {}),
      expect: { displayTheme: "simulated", noteZoom: 100 },
    },
  ];
  it.each(cases)("$name", ({ stored, expect: expected }) => {
    expect(normalizeUiSettings(stored)).toMatchObject(expected);
  });

  it("offers 70 to 150 in steps of 5", () => {
    const steps = zoomSteps();
    expect(steps[0]).toBe(70);
    expect(steps.at(-1)).toBe(150);
    expect(steps).toHaveLength(17);
  });
});

describe("UiSettingsStore", () => {
  it.each([
    ["text that is not JSON", "{nope"],
    ["JSON that is not an object", "42"],
    ["a record of the wrong shape", '{"displayTheme": 7}'],
  ])("reads %s as the defaults", (_name, text) => {
    expect(new UiSettingsStore(() => memory(text)).read()).toMatchObject({ displayTheme: "simulated", noteZoom: 100 });
  });

  it("gives the defaults when storage throws, and still tells subscribers of a write", () => {
    const throwing: KeyValueStore = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("full");
      },
    };
    const store = new UiSettingsStore(() => throwing);
    expect(store.read()).toBe(DEFAULT_UI_SETTINGS);
    const told = vi.fn();
    store.subscribe(told);
    store.write({ ...DEFAULT_UI_SETTINGS, displayTheme: "night" });
    expect(told).toHaveBeenCalledWith(expect.objectContaining({ displayTheme: "night" }));
  });

  it("stores the normalised record and stops telling after unsubscribing", () => {
    const storage = memory();
    const store = new UiSettingsStore(() => storage);
    const told = vi.fn();
    const stop = store.subscribe(told);
    store.write({ ...DEFAULT_UI_SETTINGS, noteZoom: 64 });
    expect(JSON.parse(storage.data.get(UI_SETTINGS_KEY)!)).toMatchObject({ noteZoom: 70 });
    stop();
    store.write(DEFAULT_UI_SETTINGS);
    expect(told).toHaveBeenCalledTimes(1);
  });
});

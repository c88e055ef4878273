import { describe, expect, it } from "vitest";

import { detectEinkOnce, EINK_CHECKED_KEY, isEinkDevice } from "./eink";
import { type KeyValueStore, UI_SETTINGS_KEY, UiSettingsStore } from "./settings";

const none = () => false;

describe("isEinkDevice", () => {
  it.each([
    ["a Kindle, in any case", "Mozilla/5.0 (X11; Linux armv7l) KINDLE/3.0", none, true],
    ["a Kindle tablet's Silk browser", "Mozilla/5.0 (Linux; Android 9; KFTRWI) Kindle Silk/90", none, false],
    ["a Fire tablet", "Mozilla/5.0 Kindle Fire", none, false],
    ["a Kobo", "Mozilla/5.0 (Linux; U; Android 2.0; en-us;) Kobo Touch", none, true],
    ["an Onyx device token", "Mozilla/5.0 (Linux; Android 11) Device/ONYX_NovaAir2", none, true],
    ["a device token of another maker", "Mozilla/5.0 (Linux) Device/Samsung_Tab", none, false],
    ["a desktop browser", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", none, false],
    ["a slow-updating display", "Mozilla/5.0", (query: string) => query === "(update: slow)", true],
    ["a monochrome display", "Mozilla/5.0", (query: string) => query === "(monochrome)", true],
  ])("%s", (_name, userAgent, matches, expected) => {
    expect(isEinkDevice(userAgent, matches)).toBe(expected);
  });
});

describe("detectEinkOnce", () => {
  function storage(): KeyValueStore & { data: Map<string, string> } {
    const data = new Map<string, string>();
    return { data, getItem: (key) => data.get(key) ?? null, setItem: (key, value) => void data.set(key, value) };
  }

  it("switches a reader to e-ink on the first start only, keeping the other fields", () => {
    const local = storage();
    local.data.set(UI_SETTINGS_KEY, JSON.stringify({ noteZoom: 120 }));
    const store = new UiSettingsStore(() => local);
    expect(detectEinkOnce(store, local, "kindle", none)).toBe(true);
    expect(store.read()).toMatchObject({ displayTheme: "real", noteZoom: 120 });
    expect(local.data.get(EINK_CHECKED_KEY)).toBe("1");
    store.write({ ...store.read(), displayTheme: "simulated" });
    expect(detectEinkOnce(store, local, "kindle", none)).toBe(false);
    expect(store.read().displayTheme).toBe("simulated");
  });

  it("skips the check when the marker cannot be read", () => {
    const local = storage();
    const store = new UiSettingsStore(() => local);
    const broken: KeyValueStore = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => undefined,
    };
    expect(detectEinkOnce(store, broken, "kindle", none)).toBe(false);
    expect(store.read().displayTheme).toBe("simulated");
  });
});

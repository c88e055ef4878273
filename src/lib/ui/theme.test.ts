// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { bootTheme } from "./themeBoot";
import { DISPLAY_THEME_CHANGE, frameColor, resolveTheme, ThemeApplier, type ThemeHost } from "./theme";
import { noteFontScale, applyZoom, APP_ZOOM_CHANGE } from "./zoom";

// jsdom computes no custom properties from a sheet: the looks' two colours are set as inline
// rules of a style element, which getComputedStyle does read.
function installLooks(): void {
  const style = document.createElement("style");
  style.textContent = `
    :root { --desk: #E2DFD8 ; --ink: #1d1b18; }
    :root.theme-night { --desk: #181715; --ink: #e6e2d9; }
    :root.theme-real-eink { --desk: #fff; --ink: #000000; }`;
  document.head.append(style);
}

class FakeQuery extends EventTarget {
  constructor(public matches: boolean) {
    super();
  }
  flip(matches: boolean) {
    this.matches = matches;
    this.dispatchEvent(new Event("change"));
  }
}

function host(dark: FakeQuery, desktop = true): ThemeHost & { sent: unknown[] } {
  const sent: unknown[] = [];
  return {
    sent,
    document,
    matchMedia: () => dark as unknown as MediaQueryList,
    desktop: () => desktop,
    sendTitlebarColors: (colors) => {
      sent.push(colors);
      return Promise.resolve(null);
    },
  };
}

beforeEach(() => {
  document.head.innerHTML = '<meta name="theme-color" content="#e8e6e2"><meta name="theme-color" media="(prefers-color-scheme: dark)" content="#000">';
  document.documentElement.className = "";
  document.documentElement.removeAttribute("style");
  installLooks();
});

afterEach(() => vi.restoreAllMocks());

describe("applying a theme", () => {
  it("Paper: no class, light scheme, the desk on the root and metas, colours sent trimmed in lower case", () => {
    const dark = new FakeQuery(false);
    const h = host(dark);
    const changes: unknown[] = [];
    window.addEventListener(DISPLAY_THEME_CHANGE, (event) => changes.push((event as CustomEvent).detail), { once: true });
    new ThemeApplier(h).apply("simulated");
    const root = document.documentElement;
    expect(root.classList.contains("theme-night")).toBe(false);
    expect(root.style.colorScheme).toBe("only light");
    expect(root.style.backgroundColor).toBe("rgb(226, 223, 216)");
    expect(document.head.querySelector('meta[media*="dark"]')).toBeNull();
    const colors = Array.from(document.head.querySelectorAll('meta[name="theme-color"]'), (meta) => meta.getAttribute("content"));
    expect(colors).toEqual(["#E2DFD8", "#E2DFD8"]);
    expect(h.sent).toEqual([{ paper: "#e2dfd8", ink: "#1d1b18", scheme: "light" }]);
    expect(changes).toEqual([{ theme: "simulated", shown: "simulated" }]);
  });

  it("Night and e-ink take their classes, each alone", () => {
    const h = host(new FakeQuery(false));
    const applier = new ThemeApplier(h);
    applier.apply("night");
    expect(document.documentElement.className).toBe("theme-night");
    expect(h.sent.at(-1)).toEqual({ paper: "#181715", ink: "#e6e2d9", scheme: "dark" });
    applier.apply("real");
    expect(document.documentElement.className).toBe("theme-real-eink");
    expect(h.sent.at(-1)).toEqual({ paper: "#ffffff", ink: "#000000", scheme: "light" });
  });

  it("'Match the system' follows the dark setting until another theme is applied", () => {
    const dark = new FakeQuery(false);
    const h = host(dark);
    const applier = new ThemeApplier(h);
    applier.apply("system");
    expect(document.documentElement.classList.contains("theme-night")).toBe(false);
    dark.flip(true);
    expect(document.documentElement.classList.contains("theme-night")).toBe(true);
    expect(h.sent.at(-1)).toEqual({ paper: "#181715", ink: "#e6e2d9", scheme: "system" });
    applier.apply("simulated");
    dark.flip(false);
    dark.flip(true);
    expect(document.documentElement.classList.contains("theme-night")).toBe(false);
  });

  it("sends nothing outside the desktop shell, and a refused send changes nothing", async () => {
    const h = host(new FakeQuery(false), false);
    new ThemeApplier(h).apply("night");
    expect(h.sent).toEqual([]);
    const refusing = { ...host(new FakeQuery(false)), sendTitlebarColors: () => Promise.reject(new Error("invalid paper color")) };
    expect(() => new ThemeApplier(refusing).apply("night")).not.toThrow();
    await Promise.resolve();
  });
});

describe("frame colours", () => {
  it.each([
    [" #E2DFD8 ", "#e2dfd8"],
    ["#fff", "#ffffff"],
    ["rgb(1, 2, 3)", undefined],
    ["#12345", undefined],
    ["", undefined],
  ])("%j → %j", (input, expected) => {
    expect(frameColor(input)).toBe(expected);
  });

  it("resolves system by the dark setting", () => {
    expect(resolveTheme("system", true)).toBe("night");
    expect(resolveTheme("system", false)).toBe("simulated");
    expect(resolveTheme("real", true)).toBe("real");
  });
});

describe("the boot script", () => {
  function bootWith(text: string | null | Error, dark = false): void {
    const storage = {
      getItem: () => {
        if (text instanceof Error) throw text;
        return text;
      },
    };
    const fake = {
      localStorage: storage,
      matchMedia: () => ({ matches: dark }),
      document,
    } as unknown as Window;
    bootTheme(fake);
  }

  it.each([
    ["night", '{"displayTheme":"night"}', false, "theme-night", "rgb(24, 23, 21)"],
    ["system in the dark", '{"displayTheme":"system"}', true, "theme-night", "rgb(24, 23, 21)"],
    ["system in the light", '{"displayTheme":"system"}', false, "", ""],
    ["e-ink", '{"displayTheme":"real"}', false, "theme-real-eink", "rgb(255, 255, 255)"],
    ["Paper", '{"displayTheme":"simulated"}', false, "", ""],
    ["broken JSON", "{", false, "", ""],
    ["JSON null", "null", false, "", ""],
  ])("%s", (_name, stored, dark, className, background) => {
    bootWith(stored, dark);
    expect(document.documentElement.className).toBe(className);
    expect(document.documentElement.style.backgroundColor).toBe(background);
  });

  it("swallows a storage that throws", () => {
    expect(() => bootWith(new Error("SecurityError"))).not.toThrow();
    expect(document.documentElement.className).toBe("");
  });

  it("sets every theme-colour meta to the desk", () => {
    bootWith('{"displayTheme":"night"}');
    for (const meta of Array.from(document.querySelectorAll('meta[name="theme-color"]'))) expect(meta.getAttribute("content")).toBe("#181715");
  });
});

describe("zoom", () => {
  it("scales note text by 0.9 at 100 %, over 70..150", () => {
    for (let zoom = 70; zoom <= 150; zoom += 5) {
      expect(noteFontScale(zoom)).toBe(Math.round(0.9 * zoom * 100) / 10_000);
    }
    expect(noteFontScale(100)).toBe(0.9);
    expect(noteFontScale(115)).toBe(1.035);
  });

  it("sets the variables and tells of a page-zoom change only when it changed", () => {
    const root = document.documentElement;
    const told = vi.fn();
    window.addEventListener(APP_ZOOM_CHANGE, told);
    const measured = vi.fn();
    applyZoom({ noteZoom: 120, appZoom: 110 }, root, measured);
    expect(root.style.getPropertyValue("--note-font-scale")).toBe("1.08");
    expect(root.style.getPropertyValue("--app-zoom")).toBe("1.1");
    applyZoom({ noteZoom: 130, appZoom: 110 }, root, measured);
    expect(told).toHaveBeenCalledTimes(1);
    expect(measured).toHaveBeenCalledTimes(2);
    window.removeEventListener(APP_ZOOM_CHANGE, told);
  });
});

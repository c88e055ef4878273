// @vitest-environment jsdom
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

import { versionText } from "../version";

beforeAll(() => {
  // jsdom has no media queries; the start asks several.
  window.matchMedia = ((query: string) =>
    ({ matches: false, media: query, addEventListener: () => undefined, removeEventListener: () => undefined }) as unknown as MediaQueryList);
});

afterEach(() => {
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});

describe("the start", () => {
  it("says 'Missing #root' and starts nothing else without the root element", async () => {
    const { startPage } = await import("./start");
    const mount = vi.fn();
    startPage(mount);
    expect(document.body.textContent).toBe("Missing #root");
    expect(mount).not.toHaveBeenCalled();
  });

  it("shows 'Boot failed' with the error when mounting throws, and logs it", async () => {
    const { startPage } = await import("./start");
    document.body.innerHTML = '<div id="root"></div>';
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    startPage(() => {
      throw new Error("no React today");
    });
    expect(errors).toHaveBeenCalledWith("[boot] React mount failed", expect.any(Error));
    const root = document.getElementById("root")!;
    expect(root.querySelector("p")?.textContent).toBe("Boot failed");
    expect(root.querySelector("pre")?.textContent).toContain("no React today");
  });

  it("sets the desktop classes by the platform and the layout attribute", async () => {
    const { startPage } = await import("./start");
    document.body.innerHTML = '<div id="root"></div>';
    startPage(() => undefined);
    const root = document.documentElement;
    expect(root.classList.contains("desktop-shell")).toBe(false);
    expect(root.dataset.desk).toMatch(/^(split|stack)$/);
    expect(root.style.getPropertyValue("--note-font-scale")).toBe("0.9");
  });
});

describe("the version text", () => {
  it.each([
    ["0.2.3719", "abc1234", "v0.2.3719 · abc1234"],
    ["0.2.3719", "", "v0.2.3719"],
    [undefined, undefined, "v0.0.0"],
  ])("%s and %s", (version, commit, text) => {
    expect(versionText(version, commit)).toBe(text);
  });
});

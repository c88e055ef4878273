import { afterEach, describe, expect, it, vi } from "vitest";

import { currentWindow, invoke, isDesktopShell, listen } from "./framework";

type Global = { __TG_INTERNALS__?: unknown };

afterEach(() => {
  delete (globalThis as Global).__TG_INTERNALS__;
});

describe("the page's side of the desktop framework", () => {
  it("refuses every call with a plain text outside the desktop shell", async () => {
    expect(isDesktopShell()).toBe(false);
    await expect(invoke("mirror_folder")).rejects.toBe("not running in the desktop shell");
    await expect(listen("tray-status", () => {})).rejects.toBe("not running in the desktop shell");
  });

  it("hands commands and their arguments to the bridge unchanged", async () => {
    const bridge = { invoke: vi.fn(async () => true), listen: vi.fn() };
    (globalThis as Global).__TG_INTERNALS__ = bridge;
    const bytes = new Uint8Array([1, 2, 3]);
    await invoke("transport_call", bytes);
    await expect(currentWindow.isMaximized()).resolves.toBe(true);
    expect(bridge.invoke.mock.calls).toEqual([
      ["transport_call", bytes],
      ["plugin:window|is_maximized", undefined],
    ]);
  });
});

import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import axe from "axe-core";
import { afterEach, describe, expect, it, vi } from "vitest";

import { addLeaveListener, resetLeaving } from "../lib/boot/leave";
import { TitleBar, type WindowControls } from "./TitleBar";

afterEach(() => {
  cleanup();
  resetLeaving();
  vi.restoreAllMocks();
});

function controls(overrides: Partial<WindowControls> = {}) {
  let resized: (() => void) | undefined;
  const fake: WindowControls & { maximized: boolean; resize(): void } = {
    maximized: false,
    minimize: vi.fn(() => Promise.resolve(null)),
    toggleMaximize: vi.fn(() => Promise.resolve(null)),
    close: vi.fn(() => Promise.resolve(null)),
    isMaximized: vi.fn(() => Promise.resolve(fake.maximized)),
    onResized: vi.fn((handler: () => void) => {
      resized = handler;
      return Promise.resolve(() => Promise.resolve());
    }),
    resize: () => resized?.(),
    ...overrides,
  };
  return fake;
}

describe("the title bar", () => {
  it("offers the three window buttons by role and name, and calls the window", async () => {
    const window = controls();
    render(<TitleBar controls={window} />);
    fireEvent.click(screen.getByRole("button", { name: "Minimize" }));
    fireEvent.click(screen.getByRole("button", { name: "Maximize" }));
    fireEvent.click(screen.getByRole("button", { name: "Close window" }));
    expect(window.minimize).toHaveBeenCalledOnce();
    expect(window.toggleMaximize).toHaveBeenCalledOnce();
    expect(window.close).toHaveBeenCalledOnce();
    expect(document.querySelector("[data-tg-drag-region]")).not.toBeNull();
  });

  it("reads 'Restore window' after a resize to maximised", async () => {
    const window = controls();
    render(<TitleBar controls={window} />);
    await screen.findByRole("button", { name: "Maximize" });
    window.maximized = true;
    await act(async () => window.resize());
    expect(await screen.findByRole("button", { name: "Restore window" })).toBeTruthy();
  });

  it("logs a failing minimize and stays", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const window = controls({ minimize: () => Promise.reject(new Error("no")) });
    render(<TitleBar controls={window} />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Minimize" })));
    expect(errors).toHaveBeenCalledWith("[titlebar] minimize failed");
    expect(screen.getByRole("button", { name: "Minimize" })).toBeTruthy();
  });

  it("logs an unreadable window state and keeps its buttons", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    render(<TitleBar controls={controls({ isMaximized: () => Promise.reject(new Error("gone")) })} />);
    await act(async () => undefined);
    expect(errors).toHaveBeenCalledWith("[titlebar] window state unavailable");
    expect(screen.getAllByRole("button")).toHaveLength(3);
  });

  it("steps back with Alt+Left after the leave listeners, only when there is somewhere to go, once at a time", async () => {
    const go = vi.fn();
    let bits = 0;
    let release: () => void = () => undefined;
    addLeaveListener(() => new Promise<void>((resolve) => (release = resolve)));
    render(<TitleBar controls={controls()} availability={() => bits} go={go} />);
    fireEvent.keyDown(window, { key: "ArrowLeft", altKey: true });
    bits = 1;
    fireEvent.keyDown(window, { key: "ArrowLeft", altKey: true, ctrlKey: true });
    fireEvent.keyDown(window, { key: "ArrowRight", altKey: true });
    fireEvent.keyDown(window, { key: "ArrowLeft", altKey: true });
    fireEvent.keyDown(window, { key: "ArrowLeft", altKey: true });
    expect(go).not.toHaveBeenCalled();
    await act(async () => release());
    expect(go).toHaveBeenCalledTimes(1);
    expect(go).toHaveBeenCalledWith(-1);
  });

  it("has nothing serious for axe", async () => {
    const { container } = render(<TitleBar controls={controls()} />);
    const results = await axe.run(container, { rules: { "color-contrast": { enabled: false } } });
    expect(results.violations.filter((v) => v.impact === "serious" || v.impact === "critical")).toEqual([]);
  });
});

import type { ComponentType } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { deskPageFor, loadDeskPage, onDeskPages, registerDeskPageLoader, WARM_AFTER_MS, warmDeskPagesLater, type DeskPageProps } from "./deskPages";

const page = (() => null) as ComponentType<DeskPageProps>;

afterEach(() => {
  vi.useRealTimers();
});

describe("desk pages fetched on first use", () => {
  it("a page is fetched once however many ask at once, registered, and heard by the workspace", async () => {
    let fetches = 0;
    let arrive: (p: ComponentType<DeskPageProps>) => void = () => undefined;
    registerDeskPageLoader("file", () => {
      fetches += 1;
      return new Promise((resolve) => (arrive = resolve));
    });
    const heard = vi.fn();
    const stop = onDeskPages(heard);
    const asks = [loadDeskPage("file"), loadDeskPage("file")];
    expect(deskPageFor("file")).toBeUndefined();
    arrive(page);
    await Promise.all(asks);
    stop();
    expect(fetches).toBe(1);
    expect(deskPageFor("file")).toBe(page);
    expect(heard).toHaveBeenCalledTimes(1);
    // Here now: asking again fetches nothing.
    await loadDeskPage("file");
    expect(fetches).toBe(1);
  });

  it("a failed fetch is forgotten, so the next ask fetches again", async () => {
    let fetches = 0;
    registerDeskPageLoader("view", () => {
      fetches += 1;
      return fetches === 1 ? Promise.reject(new Error("the chunk did not load")) : Promise.resolve(page);
    });
    await expect(loadDeskPage("view")).rejects.toThrow("the chunk did not load");
    expect(deskPageFor("view")).toBeUndefined();
    await loadDeskPage("view");
    expect(fetches).toBe(2);
    expect(deskPageFor("view")).toBe(page);
  });

  it("pages not asked for are fetched ahead once, only after the first screen has had its time", async () => {
    vi.useFakeTimers();
    let fetches = 0;
    registerDeskPageLoader("library", () => {
      fetches += 1;
      return Promise.resolve(page);
    });
    warmDeskPagesLater();
    warmDeskPagesLater();
    await vi.advanceTimersByTimeAsync(WARM_AFTER_MS - 1);
    expect(fetches).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(fetches).toBe(1);
    expect(deskPageFor("library")).toBe(page);
  });
});

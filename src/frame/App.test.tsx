import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { App } from "./App";
import { navStack } from "./navigation";

afterEach(() => cleanup());

function at(path: string) {
  window.history.replaceState(null, "", path);
  render(<App />);
}

describe("the routes", () => {
  it("ends an unknown path at / by replacing it, which sends a signed-out person to sign in", async () => {
    const before = window.history.length;
    at("/no/such/place");
    await act(async () => undefined);
    expect(window.location.pathname).toBe("/login");
    expect(window.history.length).toBe(before);
    expect(document.querySelector("main")?.dataset.screen).toBe("login");
  });

  it("replaces a shelf's bare path with its home", async () => {
    const before = window.history.length;
    at("/s/0ABCDEFGHJKMN");
    await act(async () => undefined);
    expect(window.location.pathname).toBe("/s/0ABCDEFGHJKMN/folder/all-notes");
    expect(window.history.length).toBe(before);
    expect(document.querySelector("main")?.dataset.screen).toBe("shelf");
  });

  it("renders an empty main region for a screen not built yet, and records the stack", async () => {
    at("/s/0ABCDEFGHJKMN/note/N1");
    await act(async () => undefined);
    const main = document.querySelector("main")!;
    expect(main.dataset.screen).toBe("shelf");
    expect(main.childElementCount).toBe(0);
    expect(Array.from(navStack.current().values()).at(-1)).toEqual({ kind: "page", shelf: "0ABCDEFGHJKMN" });
  });
});

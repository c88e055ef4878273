// The files session the page's mirror loops ask for: the service's answer is the session, and the
// shelf's file cap is kept for offline use only as far as the page's storage has room.

import { afterEach, describe, expect, test, vi } from "vitest";
import type { request } from "../../lib/api";
import { askFilesSession } from "./mirrorLoops";

const SHELF = "0123456789ABCDEFGHJKMNPQRS".slice(0, 20);

function storage(setItem: (key: string, value: string) => void) {
  const kept = new Map<string, string>();
  return { kept, getItem: (k: string) => kept.get(k) ?? null, setItem: (k: string, v: string) => (setItem(k, v), kept.set(k, v)), removeItem: (k: string) => kept.delete(k) };
}

const answering = (body: unknown) => (async () => body) as unknown as typeof request;

afterEach(() => vi.unstubAllGlobals());

describe("the files session", () => {
  test.each([
    ["room in the page's storage", () => undefined, "1048576"],
    ["the page's storage full", () => { throw new DOMException("The quota has been exceeded.", "QuotaExceededError"); }, undefined],
    ["the page's storage refused", () => { throw new Error("SecurityError"); }, undefined],
  ])("with %s the session is the service's, the cap kept where it fits", async (_, setItem, kept) => {
    const local = storage(setItem);
    vi.stubGlobal("localStorage", local);
    const session = await askFilesSession(SHELF, answering({ token: "t0k", expiresAt: 5, maxFileBytes: 1048576, extra: { nested: true } }));
    expect(session).toEqual({ token: "t0k", expiresAt: 5, maxFileBytes: 1048576 });
    expect([...local.kept.values()][0]).toBe(kept);
  });

  test("an answer that is not a session is refused plainly", async () => {
    vi.stubGlobal("localStorage", storage(() => undefined));
    for (const body of ["<html>", [], null, { token: "a\nb", expiresAt: 1 }, { token: "t", expiresAt: "soon" }]) {
      await expect(askFilesSession(SHELF, answering(body))).rejects.toThrow("the files session's answer is not one");
    }
  });
});

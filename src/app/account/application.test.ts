import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";
import { createServer } from "node:net";

import { testApp } from "../../../shared/src/engine/testApp.test-support";
import { startServiceDouble, type ServiceDouble } from "../../../tests/service/serviceDouble";
import { totp } from "../../../tests/service/totp";
import { TOKEN_KEY } from "../../lib/sessionAuth";
import { createAccountApplication, standingsOf, type AccountApplication } from "./application";
import { rescuedSide } from "./rescued";
import { followSessionRefusals } from "./index";
import { PROVIDER_WAIT_MS } from "./provider";
import { NOTHING_UNSENT, testPorts, type TestRig } from "./testPorts.test-support";
import type { DesktopPort } from "./types";

const SECRET = "JBSWY3DPEHPK3PXP";
const ANN = { email: "ann@example.test", password: "correct horse", displayName: "Ann" };
const TOM = { email: "tom@example.test", password: "battery staple", displayName: "Tom", totpSecret: SECRET };
const SHELF_A = "0ABCDEFGHJKMN";
const SHELF_B = "1ABCDEFGHJKMN";

let double: ServiceDouble;
let annUid = "";

async function closedPort(): Promise<string> {
  return new Promise((resolve) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      const port = typeof address === "object" && address ? address.port : 9;
      server.close(() => resolve(`http://127.0.0.1:${port}`));
    });
  });
}

beforeAll(async () => {
  double = await startServiceDouble({ app: testApp });
  annUid = double.ctl.addAccount({ ...ANN, uid: "ann" }).uid;
  double.ctl.addAccount({ ...TOM, uid: "tom" });
  // An account whose id merely starts like Ann's: its keys must survive her removal.
  double.ctl.addAccount({ email: "anna@example.test", password: "x".repeat(9), uid: "ann2" });
  double.ctl.addShelf({ id: SHELF_A, name: "Ann's Shelf", members: { ann: "owner" } });
  double.ctl.addShelf({ id: SHELF_B, name: "Shared", members: { ann: "editor", tom: "owner" } });
});

afterAll(async () => {
  await double.close();
});

let rig: TestRig;
let app: AccountApplication;

beforeEach(() => {
  rig = testPorts(double.api);
  app = createAccountApplication(rig.ports);
  double.ctl.clearFaults();
  double.ctl.setClock({ now: null });
});

afterEach(async () => {
  if (rig.ports.scope.userId() !== null) {
    rig.unsent.now = NOTHING_UNSENT;
    await app.logout({ confirmed: true });
  }
});

const ended = (a: AccountApplication): boolean => {
  const listing = a.observeShelfListing().getSnapshot();
  return listing.status === "listed" && listing.sessionEnded;
};
const journalSince = (n: number) => double.ctl.journal().slice(n);

describe("signIn against the double", () => {
  type Case = { name: string; email?: string; password?: string; fault?: Parameters<ServiceDouble["ctl"]["fault"]>[0]; closed?: boolean; exp: Record<string, unknown>; noRequest?: boolean };
  const cases: Case[] = [
    { name: "a blank e-mail is refused without a request", email: "   ", password: "x", exp: { status: "refused", reason: "credentials" }, noRequest: true },
    { name: "a wrong password", password: "wrong", exp: { status: "refused", reason: "credentials", code: "invalid_credentials", httpStatus: 401 } },
    { name: "too many attempts", fault: { route: "/api/login", kind: "status", status: 429 }, exp: { status: "refused", reason: "rate", httpStatus: 429 } },
    { name: "a server failure", fault: { route: "/api/login", kind: "status", status: 500 }, exp: { status: "refused", reason: "server", httpStatus: 500 } },
    { name: "nothing listening", closed: true, exp: { status: "refused", reason: "network" } },
    {
      name: "the person check is asked for",
      fault: { route: "/api/login", kind: "status", status: 400, body: { error: "challenge_required" } },
      exp: { status: "refused", reason: "challenge", code: "challenge_required", httpStatus: 400 },
    },
    { name: "the right password", exp: { status: "signed-in", shelfId: SHELF_A } },
  ];
  test.each(cases)("$name", async (c) => {
    if (c.fault) double.ctl.fault(c.fault);
    if (c.closed) rig = testPorts(await closedPort());
    app = createAccountApplication(rig.ports);
    const before = double.ctl.journal().length;
    const answer = await app.signIn({ email: c.email ?? ANN.email, password: c.password ?? ANN.password });
    expect(answer).toEqual(c.exp);
    expect(Object.isFrozen(answer)).toBe(true);
    if (c.noRequest) expect(journalSince(before)).toEqual([]);
    if (c.exp.status === "signed-in") {
      expect(rig.kept.get(TOKEN_KEY)).toMatch(/^s\./);
      expect(JSON.stringify(answer)).not.toContain(rig.kept.get(TOKEN_KEY));
      expect(rig.ports.scope.userId()).toBe(annUid);
    } else expect(rig.ports.scope.userId()).toBeNull();
  });

  test("a second factor: the code the test computes signs in; an expired step answers two_factor_expired", async () => {
    const asked = await app.signIn({ email: TOM.email, password: TOM.password });
    expect(asked).toMatchObject({ status: "second-factor" });
    if (asked.status !== "second-factor") throw new Error("no second factor");
    expect(await app.verifySecondFactor({ challenge: asked.challenge, code: "000000" === totp(SECRET, Date.now()) ? "111111" : "000000" })).toEqual({
      status: "refused",
      code: "invalid_two_factor_code",
      httpStatus: 401,
    });
    expect(await app.verifySecondFactor({ challenge: asked.challenge, code: totp(SECRET, Date.now()) })).toEqual({ status: "signed-in", shelfId: SHELF_B });
    await app.logout({ confirmed: true });

    const again = await app.signIn({ email: TOM.email, password: TOM.password });
    if (again.status !== "second-factor") throw new Error("no second factor");
    double.ctl.setClock({ now: Date.now() + 6 * 60 * 1000 });
    expect(await app.verifySecondFactor({ challenge: again.challenge, code: totp(SECRET, Date.now() + 6 * 60 * 1000) })).toEqual({
      status: "refused",
      code: "two_factor_expired",
      httpStatus: 401,
    });
  });
});

describe("shelves", () => {
  test("a reader's grants come with the account's list: the standing follows them when the list is read again", async () => {
    double.ctl.setMember({ shelf: SHELF_B, uid: "ann", role: "reader", grants: { "": "content", F1: "none" } });
    try {
      await app.signIn(ANN);
      const standings = standingsOf(app);
      expect(standings?.access.roleOf(SHELF_B, annUid)).toEqual({ role: "reader", grants: { "": "content", F1: "none" } });
      expect(standings?.access.roleOf(SHELF_A, annUid)).toEqual({ role: "owner" });
      double.ctl.setMember({ shelf: SHELF_B, uid: "ann", role: "reader", grants: { F1: "structure" } });
      await standings?.rereadShelves();
      expect(standings?.access.roleOf(SHELF_B, annUid)).toEqual({ role: "reader", grants: { F1: "structure" } });
    } finally {
      double.ctl.setMember({ shelf: SHELF_B, uid: "ann", role: null });
      double.ctl.setMember({ shelf: SHELF_B, uid: "ann", role: "editor" });
    }
  });

  test("a make whose answer was lost is made once: the retry reuses the attempt id", async () => {
    await app.signIn(ANN);
    double.ctl.fault({ route: "/api/shelves/create", kind: "dropAfter" });
    expect(await app.createShelf({ name: "Garden" })).toEqual({ status: "refused", reason: "unreachable" });
    const made = await app.createShelf({ name: "Garden" });
    expect(made).toMatchObject({ status: "done" });
    const listing = app.observeShelfListing().getSnapshot();
    expect(listing.status === "listed" && listing.shelves.filter((s) => s.name === "Garden").length).toBe(1);
    // After a success the memory is cleared: another make of the same name is a new shelf.
    const third = await app.createShelf({ name: "Garden" });
    expect(third).toMatchObject({ status: "done" });
    expect(third).not.toEqual(made);
    expect(await app.createShelf({ name: "   " })).toMatchObject({ status: "done" });
    expect(app.shelfLabel({ shelfId: (await app.findHomeShelf()).status === "shelf" ? SHELF_A : "" })).toBe("Ann's Shelf");
  });

  test("delete takes the name with surrounding blanks, refuses another letter case, and restore brings it back", async () => {
    await app.signIn(ANN);
    const made = await app.createShelf({ name: "Old Notes" });
    if (made.status !== "done") throw new Error("not made");
    expect(await app.deleteShelf({ shelfId: made.shelfId, typedName: "old notes" })).toEqual({ status: "refused", reason: "name_mismatch" });
    expect(await app.deleteShelf({ shelfId: made.shelfId, typedName: "  Old Notes \t" })).toEqual({ status: "done" });
    expect(app.holdsShelf({ shelfId: made.shelfId })).toBe(false);
    expect(await app.restoreShelf({ shelfId: SHELF_A })).toEqual({ status: "refused", reason: "not_deleted" });
    expect(await app.restoreShelf({ shelfId: made.shelfId })).toEqual({ status: "done" });
    expect(app.holdsShelf({ shelfId: made.shelfId })).toBe(true);
    expect(await app.renameShelf({ shelfId: made.shelfId, name: " " })).toEqual({ status: "refused", reason: "bad_name" });
    expect(await app.leaveShelf({ shelfId: made.shelfId })).toEqual({ status: "refused", reason: "is_owner" });
  });

  test("a shelf deleted or left here is told to the device with the name the person knew, so what it is owed is kept", async () => {
    const departed: unknown[][] = [];
    const accounts = { isGone: () => false, subscribeGone: () => () => undefined, back: () => undefined, discard: async () => ({ closed: true as const }), logout: async () => [], departed: (...args: unknown[]) => void departed.push(args) };
    const none = { getSnapshot: () => [], subscribe: () => () => undefined };
    app = createAccountApplication({ ...rig.ports, device: { ops: { observeDeviceShelves: () => none, isDeviceShelf: () => false } as never, closed: { has: () => false, subscribe: () => () => undefined } as never, accounts } });
    await app.signIn(ANN);
    const made = await app.createShelf({ name: "Going" });
    if (made.status !== "done") throw new Error("not made");
    expect(await app.deleteShelf({ shelfId: made.shelfId, typedName: "Going" })).toEqual({ status: "done" });
    try {
      expect(await app.leaveShelf({ shelfId: SHELF_B })).toEqual({ status: "done" });
      // A refused leave tells nothing.
      expect(await app.leaveShelf({ shelfId: SHELF_A })).toEqual({ status: "refused", reason: "is_owner" });
      expect(departed).toEqual([
        [annUid, made.shelfId, "shelf_deleted", "Going"],
        [annUid, SHELF_B, "shelf_left", "Shared"],
      ]);
    } finally {
      double.ctl.setMember({ shelf: SHELF_B, uid: "ann", role: "editor" });
    }
  });

  test("a 401 without a word on a shelf route ends the session; one from /api/login never does", async () => {
    const stop = followSessionRefusals(app);
    try {
      double.ctl.fault({ route: "/api/login", kind: "status", status: 401, body: {} });
      expect(await app.signIn(ANN)).toMatchObject({ reason: "credentials" });
      await app.signIn(ANN);
      expect(ended(app)).toBe(false);
      double.ctl.fault({ route: "/api/shelves/rename", kind: "status", status: 401, body: {} });
      expect(await app.renameShelf({ shelfId: SHELF_A, name: "Another" })).toEqual({ status: "refused", reason: "session_ended" });
      expect(ended(app)).toBe(true);
      expect(rig.kept.has(TOKEN_KEY)).toBe(false);
      expect(rig.logs.some((l) => l.startsWith("[auth] session ended; the account is kept on this device: server refused session"))).toBe(true);
      // The account stays on the device: its list is still there.
      expect(app.holdsShelf({ shelfId: SHELF_A })).toBe(true);
    } finally {
      stop();
    }
  });

  test("home: the last opened shelf unless closed here, else another held one", async () => {
    await app.signIn(ANN);
    app.chooseShelf({ shelfId: SHELF_B });
    expect(app.readHomeShelf()).toBe(SHELF_B);
    rig.local.set("tessellated-grove:closedShelves", JSON.stringify([SHELF_B]));
    expect(await app.findHomeShelf()).toEqual({ status: "shelf", shelfId: SHELF_A });
    expect(app.shelfRetentionDays({ shelfId: SHELF_A })).toBe(365);
    expect(app.ownsAShelf()).toBe(true);
  });
});

describe("signing out and closing the account", () => {
  test("removal takes the account's Rescued entries the person was shown; one that came after stays; a failure is logged", async () => {
    const removed: string[] = [];
    const logs: unknown[][] = [];
    const entries = new Map([
      ["N1", { title: "Plan" }],
      ["N2", { title: "" }],
    ]);
    const store = {
      list: async () => [...entries.entries()].map(([itemId, e]) => ({ person: annUid, shelfId: SHELF_A, itemId, kind: "note", title: e.title, shelfName: "", folderPath: "", reason: "deleted", at: 1 })),
      get: async () => undefined,
      remove: async (_p: string, _s: string, itemId: string) => {
        if (itemId === "N9") throw new Error("disk gone");
        removed.push(itemId);
        return entries.delete(itemId);
      },
      removeIfUnchanged: async () => false,
      subscribe: () => () => undefined,
    };
    const side = rescuedSide({ store, userId: () => rig.ports.scope.userId(), accountPerson: () => annUid, isDeviceShelf: () => false, openShelfId: () => null, importNotes: async () => ({ status: "rejected", refused: [] }), saveFile: async () => "canceled", log: (...parts) => void logs.push(parts) });
    const withRescued = createAccountApplication({ ...rig.ports, rescued: side });
    await withRescued.signIn(ANN);
    const part = await side.unsent();
    expect(part).toEqual({ rescued: 2, rescuedTitles: ["Plan", ""], shown: { rescued: [{ shelfId: SHELF_A, itemId: "N1" }, { shelfId: SHELF_A, itemId: "N2" }] } });
    // Sign-out without removal keeps them.
    await withRescued.logout({ confirmed: true, shown: { ...NOTHING_UNSENT.shown, rescued: [{ shelfId: SHELF_A, itemId: "N1" }] } });
    expect(removed).toEqual([]);
    await withRescued.signIn(ANN);
    const shown = { ...NOTHING_UNSENT.shown, rescued: [{ shelfId: SHELF_A, itemId: "N1" }, { shelfId: SHELF_A, itemId: "N9" }] };
    await withRescued.logout({ confirmed: true, removeFromDevice: true, shown });
    expect(removed).toEqual(["N1"]);
    expect([...entries.keys()]).toEqual(["N2"]);
    expect(logs).toEqual([["[logout] the account's Rescued entries could not be removed:", "disk gone"]]);
  });

  test("logout confirmed with a `shown` that misses a newer change asks again", async () => {
    await app.signIn(ANN);
    const one = { ...NOTHING_UNSENT, unsent: true, shown: { changes: [{ shelfId: SHELF_A, numbers: [1] }], drafts: [] } };
    rig.unsent.now = one;
    const asked = await app.logout({});
    expect(asked).toEqual({ status: "confirm", ...one });
    rig.unsent.now = { ...one, shown: { changes: [{ shelfId: SHELF_A, numbers: [1, 2] }], drafts: [] } };
    expect(await app.logout({ confirmed: true, removeFromDevice: true, shown: one.shown })).toMatchObject({ status: "confirm" });
    expect(rig.ports.scope.userId()).toBe(annUid);
    expect(await app.logout({ confirmed: true, removeFromDevice: true, shown: rig.unsent.now.shown })).toEqual({ status: "signed-out", keptShelves: [] });
    expect(rig.ports.scope.userId()).toBeNull();
  });

  test("removal drops the account's keys by its whole id; a tab that did not save keeps every shelf", async () => {
    rig.local.set("tessellated-grove:tabs:ann2:X", "keep");
    rig.local.set("tessellated-grove:shelves:ann2", "[]");
    await app.signIn(ANN);
    rig.local.set("tessellated-grove:tabs:ann:" + SHELF_A, "[]");
    rig.saved.answer = false;
    const out = await app.logout({ confirmed: true, removeFromDevice: true, shown: NOTHING_UNSENT.shown });
    expect(out.status === "signed-out" && out.keptShelves).toEqual(expect.arrayContaining(["Ann's Shelf", "Shared"]));
    expect(rig.local.get("tessellated-grove:tabs:ann:" + SHELF_A)).toBe("[]");
    rig.saved.answer = true;
    await app.signIn(ANN);
    await app.logout({ confirmed: true, removeFromDevice: true, shown: NOTHING_UNSENT.shown });
    expect(rig.local.get("tessellated-grove:tabs:ann:" + SHELF_A)).toBeNull();
    expect(rig.local.get("tessellated-grove:shelves:ann")).toBeNull();
    expect(rig.local.get("tessellated-grove:tabs:ann2:X")).toBe("keep");
    expect(rig.local.get("tessellated-grove:shelves:ann2")).toBe("[]");
  });

  test("closeAccount: checks, then a bare denial after a failed attempt is never counted as closed", async () => {
    const uid = double.ctl.addAccount({ email: "cleo@example.test", password: "cleo-password", displayName: "Cleo" }).uid;
    await app.signIn({ email: "cleo@example.test", password: "cleo-password" });
    expect(await app.closeAccount({})).toMatchObject({ status: "confirm", ownedShelves: [] });
    const confirmed = { confirmed: true, password: "cleo-password", shown: NOTHING_UNSENT.shown };
    expect(await app.closeAccount({ ...confirmed, email: " " })).toEqual({ status: "refused", code: "address_mismatch" });
    expect(await app.closeAccount({ ...confirmed, email: "cleo@example.test", password: "" })).toEqual({ status: "refused", code: "invalid_credentials" });
    double.ctl.fault({ route: "/api/account/close", kind: "status", status: 502 });
    expect(await app.closeAccount({ ...confirmed, email: "cleo@example.test" })).toEqual({ status: "refused", httpStatus: 502 });
    double.ctl.fault({ route: "/api/account/close", kind: "status", status: 401, body: {} });
    expect(await app.closeAccount({ ...confirmed, email: "cleo@example.test" })).toEqual({ status: "refused", code: "close_unconfirmed" });
    expect(ended(app)).toBe(true);
    expect(rig.ports.scope.userId()).toBe(uid);
    expect(rig.local.get("tessellated-grove:shelves:" + uid)).not.toBeNull();

    await app.signIn({ email: "cleo@example.test", password: "cleo-password" });
    expect(await app.closeAccount({ ...confirmed, email: "Cleo@Example.test " })).toMatchObject({ status: "closed", keptShelves: [] });
    expect(rig.ports.scope.userId()).toBeNull();
    expect(await app.signIn({ email: "cleo@example.test", password: "cleo-password" })).toMatchObject({ reason: "credentials" });
  });
});

describe("the desktop provider flow", () => {
  function fakeDesktop(onOpen: (url: string, answer: (link: string) => void) => void) {
    let handler: ((payload: unknown) => void) | undefined;
    const calls: string[] = [];
    const desktop: DesktopPort = {
      waitsForBrowser: true,
      invoke: async (command, args) => {
        calls.push(command);
        if (command === "open_external") onOpen(String(args?.url), (link) => handler?.(link));
        return null;
      },
      listen: async (_event, h) => {
        calls.push("listen");
        handler = h;
        return () => {
          calls.push("unlisten");
          handler = undefined;
        };
      },
    };
    return { desktop, calls };
  }

  test("listens first, claims the link, opens the start address; the answer's code is redeemed", async () => {
    const { desktop, calls } = fakeDesktop((url, answer) => {
      const start = new URL(url);
      expect(start.origin + start.pathname).toBe(`${double.api}/api/oauth/google/start`);
      const challenge = start.searchParams.get("challenge") ?? "";
      // Another host and another path are ignored; the flow keeps waiting.
      answer("tesselgrove://elsewhere#code=" + "a".repeat(43));
      answer(`${double.api}/app/other#code=` + "a".repeat(43));
      answer("tesselgrove://signed-in#code=" + double.ctl.providerCode({ challenge, email: ANN.email }).code);
    });
    rig = testPorts(double.api, { desktop });
    app = createAccountApplication(rig.ports);
    expect(app.providerSignInInApp()).toBe(true);
    expect(await app.signInWithProviderInApp({ provider: "google" })).toEqual({ status: "signed-in", shelfId: SHELF_A });
    expect(calls).toEqual(["listen", "sign_in_ready", "open_external", "unlisten"]);
  });

  test("a code made for another challenge is refused with the provider's word", async () => {
    const { desktop } = fakeDesktop((_url, answer) => {
      answer("tesselgrove://signed-in#code=" + double.ctl.providerCode({ challenge: "another-challenge", email: ANN.email }).code);
    });
    rig = testPorts(double.api, { desktop });
    app = createAccountApplication(rig.ports);
    expect(await app.signInWithProviderInApp({ provider: "apple" })).toEqual({ status: "refused", reason: "oauth_failed", httpStatus: 400 });
    expect(rig.ports.scope.userId()).toBeNull();
  });

  test("a provider code is good once, and for ten minutes", async () => {
    const codes: string[] = [];
    const { desktop } = fakeDesktop((url, answer) => {
      const challenge = new URL(url).searchParams.get("challenge") ?? "";
      const code = codes.shift() ?? double.ctl.providerCode({ challenge, email: ANN.email }).code;
      codes.push(code);
      answer("tesselgrove://signed-in#code=" + code);
    });
    rig = testPorts(double.api, { desktop });
    app = createAccountApplication(rig.ports);
    expect(await app.signInWithProviderInApp({ provider: "google" })).toMatchObject({ status: "signed-in" });
    await app.logout({ confirmed: true });
    // The browser hands the same code over again: it was used.
    expect(await app.signInWithProviderInApp({ provider: "google" })).toEqual({ status: "refused", reason: "oauth_failed", httpStatus: 400 });
    codes.length = 0;
    const late = fakeDesktop((url, answer) => {
      const challenge = new URL(url).searchParams.get("challenge") ?? "";
      const code = double.ctl.providerCode({ challenge, email: ANN.email }).code;
      double.ctl.setClock({ now: Date.now() + 10 * 60 * 1000 + 1000 });
      answer("tesselgrove://signed-in#code=" + code);
    });
    rig = testPorts(double.api, { desktop: late.desktop });
    app = createAccountApplication(rig.ports);
    expect(await app.signInWithProviderInApp({ provider: "google" })).toEqual({ status: "refused", reason: "oauth_expired", httpStatus: 400 });
  });

  test("ten minutes without an answer end as canceled; an error word is the refusal", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      const { desktop, calls } = fakeDesktop(() => undefined);
      rig = testPorts(double.api, { desktop });
      app = createAccountApplication(rig.ports);
      const waiting = app.signInWithProviderInApp({ provider: "google" });
      // (vi.waitFor would move the fake clock on; setImmediate is not faked.)
      while (!calls.includes("open_external")) await new Promise((resolve) => setImmediate(resolve));
      await vi.advanceTimersByTimeAsync(PROVIDER_WAIT_MS - 1);
      let settled: unknown = false;
      void waiting.then((v) => (settled = v));
      await Promise.resolve();
      expect(settled).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(await waiting).toEqual({ status: "canceled" });
      expect(calls.at(-1)).toBe("unlisten");
    } finally {
      vi.useRealTimers();
    }
    const { desktop } = fakeDesktop((_url, answer) => answer("tesselgrove://signed-in#error=oauth_cancelled"));
    rig = testPorts(double.api, { desktop });
    app = createAccountApplication(rig.ports);
    expect(await app.signInWithProviderInApp({ provider: "google" })).toEqual({ status: "refused", reason: "oauth_cancelled" });
  });

  test("without a desktop, and for the web-only doors, the provider is unavailable", async () => {
    expect(app.providerSignInInApp()).toBe(false);
    expect(await app.signInWithProviderInApp({ provider: "google" })).toEqual({ status: "refused", reason: "provider_unavailable" });
    expect(app.openSignInWindow()).toEqual({ status: "refused", reason: "provider_unavailable" });
    expect(app.hearSignInWindow()).toEqual({ status: "refused", reason: "provider_unavailable" });
  });
});

describe("a list holding shelf ids this page cannot open", () => {
  // Ids the service should never send, but a newer service or a damaged list might: a letter
  // outside the id alphabet, inherited names, NUL and other control characters.
  const UNOPENABLE = ["2ABCDEFGHJKLM", "__proto__", "constructor", "2ABC\u0000EFGHJKM", "2ABC\u0007EFGHJKM", "2abcdefghjkmn"];
  const GOOD = "2ABCDEFGHJKMN";
  beforeAll(() => {
    double.ctl.addAccount({ email: "cal@example.test", password: "cal-password", uid: "cal" });
    double.ctl.addAccount({ email: "dee@example.test", password: "dee-password", uid: "dee" });
    // The unopenable ones come first, so a pick of "the first listed" would take one of them.
    for (const id of UNOPENABLE) double.ctl.addShelf({ id, name: `Odd ${id}`, members: { cal: "owner" } });
    double.ctl.addShelf({ id: GOOD, name: "\u0000Good\u0007\u0007one\u001f\u009f", members: { cal: "owner" } });
    double.ctl.addShelf({ id: "3ABCDEFGHJKLM", name: "Only", members: { dee: "owner" } });
  });

  test("the others are listed, opened and named; those are left out and counted", async () => {
    expect(await app.signIn({ email: "cal@example.test", password: "cal-password" })).toEqual({ status: "signed-in", shelfId: GOOD });
    expect(await app.findHomeShelf()).toEqual({ status: "shelf", shelfId: GOOD });
    expect(app.observeShelfListing().getSnapshot()).toEqual({
      status: "listed",
      userId: "cal",
      shelves: [{ id: GOOD, name: "Good one", role: "owner" }],
      sessionEnded: false,
      unopenable: UNOPENABLE.length,
    });
    expect(app.shelfLabel({ shelfId: GOOD })).toBe("Good one");
    for (const id of UNOPENABLE) expect(app.holdsShelf({ shelfId: id })).toBe(false);
    // The account still owns them: its own figures count every listed shelf.
    expect(app.ownsAShelf()).toBe(true);
    // The page keeps the service's list as it came, for other windows and a later version.
    const kept = JSON.parse(rig.local.get("tessellated-grove:shelves:cal") ?? "[]") as { id: string }[];
    expect(kept.map((s) => s.id)).toEqual([...UNOPENABLE, GOOD]);
    expect(await app.deleteShelf({ shelfId: "constructor", typedName: "Odd constructor" })).toEqual({ status: "refused", reason: "bad_args" });
    // The shown name is the one a person can type back to delete the shelf.
    expect(await app.deleteShelf({ shelfId: GOOD, typedName: "Good one" })).toEqual({ status: "done" });
    expect(await app.findHomeShelf()).toEqual({ status: "failed" });
  });

  test("a list of only such shelves is not a failed list, nor an account without a shelf", async () => {
    expect(await app.signIn({ email: "dee@example.test", password: "dee-password" })).toEqual({ status: "signed-in", shelfId: null });
    expect(await app.findHomeShelf()).toEqual({ status: "failed" });
    expect(app.observeShelfListing().getSnapshot()).toMatchObject({ status: "listed", shelves: [], unopenable: 1 });
    expect(app.readHomeShelf()).toBeNull();
  });
});

describe("the application object", () => {
  test("is frozen, looks operations up by own member, and keeps an observer's snapshot while the answer is equal", async () => {
    expect(Object.isFrozen(app)).toBe(true);
    expect(() => app.call("constructor")).toThrow("Unknown application query");
    expect(() => app.call("__proto__")).toThrow("Unknown application query");
    expect(() => app.call("openShelfArchive")).toThrow("Unknown application query");
    const listing = app.observeShelfListing();
    let heard = 0;
    const stop = listing.subscribe(() => (heard += 1));
    const first = listing.getSnapshot();
    expect(first).toEqual({ status: "signed-out" });
    await app.signIn(ANN);
    const listed = listing.getSnapshot();
    expect(listed.status).toBe("listed");
    expect(heard).toBe(1);
    await app.findHomeShelf(); // the same list again
    expect(listing.getSnapshot()).toBe(listed);
    expect(heard).toBe(1);
    stop();
  });

  test("another window's writes reach the observers: a rename there, and its sign-out", async () => {
    await app.signIn(ANN);
    const label = app.observeShelfLabel({ shelfId: SHELF_A });
    const listing = app.observeShelfListing();
    const heard: string[] = [];
    const stopLabel = label.subscribe(() => heard.push(label.getSnapshot()));
    const stopListing = listing.subscribe(() => heard.push(listing.getSnapshot().status));
    const cached = JSON.parse(rig.local.get("tessellated-grove:shelves:ann") ?? "[]") as { id: string; name: string }[];
    rig.local.otherWindow("tessellated-grove:shelves:ann", JSON.stringify(cached.map((s) => (s.id === SHELF_A ? { ...s, name: "Renamed" } : s))));
    expect(label.getSnapshot()).toBe("Renamed");
    rig.local.otherWindow("tessellated-grove:userId", null);
    expect(listing.getSnapshot()).toEqual({ status: "signed-out" });
    expect(heard).toEqual(["Renamed", "listed", "", "signed-out"]);
    stopLabel();
    stopListing();
  });

  test("providerSignInHref: the API base, the provider, the return path (or /) and a well-formed tab", () => {
    expect(app.providerSignInHref({ provider: "google", returnPath: "/s/X/note/1?a=b" })).toBe(`${double.api}/api/oauth/google/start?return=%2Fs%2FX%2Fnote%2F1%3Fa%3Db`);
    expect(app.providerSignInHref({ provider: "apple", returnPath: "//evil.example", popupTab: "abcdefghijklmnop" })).toBe(`${double.api}/api/oauth/apple/start?return=%2F&tab=abcdefghijklmnop`);
    expect(app.providerSignInHref({ provider: "apple", returnPath: "/", popupTab: "short&x=1" })).toBe(`${double.api}/api/oauth/apple/start?return=%2F`);
  });

  test("rememberPaneLayout with the stored width answers false and writes nothing", () => {
    expect(app.rememberPaneLayout({ pane: "peek", width: 301.6 })).toBe(true);
    expect(app.readPaneLayout({ pane: "peek" })).toEqual({ width: 302, open: null });
    expect(app.rememberPaneLayout({ pane: "peek", width: 302 })).toBe(false);
    expect(app.rememberPaneLayout({ pane: "constructor", width: 10 })).toBe(false);
    expect(app.rememberPaneLayout({ pane: "shelf", open: false })).toBe(true);
    expect(app.readPaneLayout({ pane: "shelf" })).toEqual({ width: null, open: false });
  });
});

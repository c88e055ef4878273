import { afterEach, describe, expect, test } from "vitest";
import { closeProfile, newProfile, openPage, type Profile, type TestPage } from "../../lib/device/deviceShelves/pages.test-support";
import { ClosedHere, CLOSED_SHELVES_KEY } from "./closedHere";
import { deviceShelfOperations } from "./deviceOps";
import { frameStep, GoneMemory, isOpenableShelfId, type OpenAnswer } from "./frame";
import { homeStep, type HomeFacts } from "./home";
import { closeShelfHere, openShelf, type CloseHerePorts, type OpenShelfPorts } from "./openShelf";
import { closeRefusalWords, deletedLine, deletePrompt, firstShelfName, restoreWords, shelfRefusalWords } from "./words";

function memoryStorage(initial: Record<string, string> = {}) {
  const map = new Map(Object.entries(initial));
  return { get: (key: string) => map.get(key) ?? null, set: (key: string, value: string) => void map.set(key, value) };
}

describe("the shelf frame's answers", () => {
  const cases: { answer: OpenAnswer; step: ReturnType<typeof frameStep> }[] = [
    { answer: { status: "open" }, step: { kind: "workspace" } },
    { answer: { status: "superseded" }, step: { kind: "nothing" } },
    { answer: { status: "gone" }, step: { kind: "home" } },
    { answer: { status: "closed" }, step: { kind: "home" } },
    { answer: { status: "unavailable", reason: "signed_out" }, step: { kind: "home" } },
    {
      answer: { status: "unavailable", reason: "session_ended" },
      step: { kind: "message", words: ["You're signed out. Sign in again to download this shelf to this device."], action: "signIn", endSession: "shelf open unauthorized" },
    },
    {
      answer: { status: "unavailable", reason: "stored_copy" },
      step: {
        kind: "message",
        words: [
          "This device holds a copy of your shelves saved by another version of the app. This version cannot open it.",
          "To open your shelves here, clear this site's data in your browser's settings, then reload the page. Changes that never reached the server are lost with it.",
        ],
      },
    },
    { answer: { status: "unavailable", reason: "offline" }, step: { kind: "message", words: ["Connect to the internet to download this shelf."], action: "retry" } },
    { answer: { status: "unavailable", reason: "failed" }, step: { kind: "message", words: ["This shelf did not load. The server or the connection failed."], action: "retry" } },
    { answer: { status: "unavailable", reason: "device_gone", words: "That shelf is no longer on this device." }, step: { kind: "message", words: ["That shelf is no longer on this device."] } },
  ];
  test.each(cases)("$answer.status $answer.reason", ({ answer, step }) => {
    expect(frameStep(answer)).toEqual(step);
  });

  test.each([
    ["0ABCDEFGHJKMN", true],
    ["GABCDEFGHJKMN", false],
    ["0abcdefghjkmn", false],
    ["0ABCDEFGHJKM", false],
    ["__proto__", false],
    [undefined, false],
  ])("a path's shelf id %s can be opened: %s", (id, ok) => {
    expect(isOpenableShelfId(id)).toBe(ok);
  });

  test("a shelf found gone says it is not shared when asked again within 15 seconds, once", () => {
    let now = 1_000;
    const memory = new GoneMemory(() => now);
    memory.remember("S");
    now += 14_999;
    expect(memory.askedAgain("S")).toBe("That shelf isn't shared with this account.");
    expect(memory.askedAgain("S")).toBeUndefined();
    memory.remember("S");
    now += 15_001;
    expect(memory.askedAgain("S")).toBeUndefined();
  });
});

describe("which way home goes", () => {
  const base: HomeFacts = { signedIn: false, shell: true, deviceShelves: true, anyDeviceShelf: false, homeShelf: null };
  test.each([
    { name: "desktop, signed out, empty device: the device home (first offline start)", facts: base, kind: "deviceHome" },
    { name: "web, signed out, no device shelves: the sign-in screen", facts: { ...base, shell: false, deviceShelves: false }, kind: "signInScreen" },
    { name: "web with device shelves: the device home", facts: { ...base, shell: false, anyDeviceShelf: true }, kind: "deviceHome" },
    { name: "a shell that cannot keep shelves: sign in", facts: { ...base, deviceShelves: false }, kind: "login" },
    { name: "signed in with a home shelf: straight there", facts: { ...base, signedIn: true, homeShelf: "0ABCDEFGHJKMN" }, kind: "redirect" },
    { name: "signed in without one: look for it", facts: { ...base, signedIn: true }, kind: "findHome" },
  ])("$name", ({ facts, kind }) => {
    expect(homeStep(facts).kind).toBe(kind);
  });
});

describe("opening a shelf", () => {
  function ports(over: Partial<OpenShelfPorts> = {}): OpenShelfPorts & { chosenId: string | null } {
    const p: OpenShelfPorts & { chosenId: string | null } = {
      chosenId: null,
      deviceReady: () => Promise.resolve(),
      isDeviceShelf: () => false,
      deviceGoneWords: () => undefined,
      userId: () => "u1",
      sessionEnded: () => false,
      closed: new ClosedHere(memoryStorage()),
      chosen: (): string | null => p.chosenId,
      choose: (id: string) => void (p.chosenId = id),
      open: () => Promise.resolve(),
      refreshList: () => Promise.resolve(["S"]),
      markNotHeld: () => undefined,
      online: () => true,
      ...over,
    };
    return p;
  }
  const failing = (error: object) => () => Promise.reject(Object.assign(new Error("open failed"), error));

  test.each([
    { name: "opens", over: {}, answer: { status: "open" } },
    { name: "no id", over: {}, id: "", answer: { status: "unavailable", reason: "bad_args" } },
    { name: "signed out, not a device shelf", over: { userId: () => null }, answer: { status: "unavailable", reason: "signed_out" } },
    { name: "signed out, a device shelf", over: { userId: () => null, isDeviceShelf: () => true }, answer: { status: "open" } },
    { name: "a retired device shelf", over: { deviceGoneWords: () => "That shelf is no longer on this device." }, answer: { status: "unavailable", reason: "device_gone", words: "That shelf is no longer on this device." } },
    { name: "a stored copy of another version", over: { open: failing({ storedCopy: true }) }, answer: { status: "unavailable", reason: "stored_copy" } },
    { name: "a device shelf that fails", over: { isDeviceShelf: () => true, open: failing({}) }, answer: { status: "unavailable", reason: "failed" } },
    { name: "the session ended", over: { sessionEnded: () => true, open: failing({}) }, answer: { status: "unavailable", reason: "session_ended" } },
    { name: "401 unauthorized: not held, gone", over: { open: failing({ status: 401, code: "unauthorized" }) }, answer: { status: "gone" } },
    { name: "another 403", over: { open: failing({ status: 403 }) }, answer: { status: "unavailable", reason: "session_ended" } },
    { name: "410", over: { open: failing({ status: 410 }) }, answer: { status: "gone" } },
    { name: "the list no longer holds it", over: { open: failing({ status: 500 }), refreshList: () => Promise.resolve([]) }, answer: { status: "gone" } },
    { name: "offline", over: { open: failing({}), refreshList: () => Promise.resolve(null), online: () => false }, answer: { status: "unavailable", reason: "offline" } },
    { name: "online but failing", over: { open: failing({}), refreshList: () => Promise.resolve(null) }, answer: { status: "unavailable", reason: "failed" } },
  ] as { name: string; over: Partial<OpenShelfPorts>; id?: string; answer: object }[])("$name", async ({ over, id, answer }) => {
    expect(await openShelf(ports(over), { shelfId: id ?? "S" })).toEqual(answer);
  });

  test("a newer choice supersedes the open", async () => {
    const p = ports();
    p.open = async () => p.choose("T");
    expect(await openShelf(p, { shelfId: "S" })).toEqual({ status: "superseded" });
  });

  test("a shelf closed here when asked is reopened; one closed meanwhile answers closed", async () => {
    const closed = new ClosedHere(memoryStorage({ [CLOSED_SHELVES_KEY]: JSON.stringify(["S"]) }));
    expect(await openShelf(ports({ closed }), { shelfId: "S" })).toEqual({ status: "open" });
    expect(closed.has("S")).toBe(false);
    const later = ports({ closed, deviceReady: async () => closed.close("S") });
    expect(await openShelf(later, { shelfId: "S" })).toEqual({ status: "closed" });
  });
});

describe("closing a shelf on this device", () => {
  function ports(over: Partial<CloseHerePorts> = {}): CloseHerePorts {
    return {
      isDeviceShelf: () => false,
      userId: () => "u1",
      openable: () => ["S", "T"],
      closed: new ClosedHere(memoryStorage()),
      saveTabs: () => Promise.resolve(true),
      discard: () => Promise.resolve({ closed: true }),
      keptOnlyHere: () => [],
      ...over,
    };
  }
  test.each([
    { name: "closes and names the next", over: {}, answer: { status: "closed", nextShelfId: "T" } },
    { name: "the only shelf", over: { openable: () => ["S"] }, answer: { status: "refused", reason: "only_shelf" } },
    { name: "a device shelf", over: { isDeviceShelf: () => true }, answer: { status: "refused", reason: "device_shelf" } },
    { name: "signed out", over: { userId: () => null }, answer: { status: "refused", reason: "signed_out" } },
    { name: "a tab could not save", over: { saveTabs: () => Promise.resolve(false) }, answer: { status: "refused", reason: "unsaved" } },
    {
      name: "changes still owed",
      over: { discard: () => Promise.resolve({ closed: false as const, changes: 2, files: 1 }), keptOnlyHere: () => ["Trip"] },
      answer: { status: "refused", reason: "unsent", changes: 2, files: 1, keptOnlyHere: ["Trip"] },
    },
  ] as { name: string; over: Partial<CloseHerePorts>; answer: object }[])("$name", async ({ over, answer }) => {
    expect(await closeShelfHere(ports(over), { shelfId: "S" })).toEqual(answer);
  });

  test("the other one being closed here counts as no other", async () => {
    const closed = new ClosedHere(memoryStorage({ [CLOSED_SHELVES_KEY]: JSON.stringify(["T"]) }));
    expect(await closeShelfHere(ports({ closed }), { shelfId: "S" })).toEqual({ status: "refused", reason: "only_shelf" });
  });

  test("a broken closed list reads as none closed", () => {
    expect(new ClosedHere(memoryStorage({ [CLOSED_SHELVES_KEY]: "{not json" })).ids()).toEqual([]);
  });
});

describe("words", () => {
  test.each([
    ["Ann", "Ann's Shelf"],
    ["James", "James' Shelf"],
    ["LUCAS", "LUCAS' Shelf"],
    ["  ", "My's Shelf"],
  ])("the first shelf of %s is %s", (name, shelf) => {
    expect(firstShelfName(name)).toBe(shelf);
  });

  test("close refusals", () => {
    expect(closeRefusalWords({ reason: "unsent", changes: 1, files: 2 })).toBe("1 change and 2 files on this shelf have not synced yet, so this device keeps its copy. Close it once they have synced.");
    expect(closeRefusalWords({ reason: "unsent" })).toBe("Some changes on this shelf have not synced yet, so this device keeps its copy. Close it once they have synced.");
    expect(closeRefusalWords({ reason: "only_shelf" })).toBe("This is the only one of your shelves this device keeps. Open another shelf here first.");
  });

  test("shelf refusals", () => {
    expect(shelfRefusalWords("not_owner", "delete")).toBe("Only the shelf's owner can delete it.");
    expect(shelfRefusalWords("not_owner", "leave")).toBe("The shelf's owner cannot leave it.");
    expect(shelfRefusalWords("constructor", "rename")).toBe("That did not work.");
    expect(deletePrompt("Trip", true)).toBe("Type “Trip” to delete it. This shelf is on this device only: once deleted, nothing can restore it.");
  });

  test("a deleted shelf can be restored until an hour before it goes; within the hour its restore is off", () => {
    const day = 24 * 60 * 60 * 1000;
    const deletedAt = Date.UTC(2026, 0, 2, 12);
    const goneAt = deletedAt + 30 * day;
    expect(deletedLine({ deletedAt, goneAt }, deletedAt + day, "en-GB")).toEqual({ words: "Deleted 2 Jan 2026. You can restore it until 1 Feb 2026.", restorable: true });
    expect(deletedLine({ deletedAt, goneAt }, goneAt - 50 * 60 * 1000, "en-GB")).toEqual({ words: "Deleted 2 Jan 2026. It goes for good within the hour.", restorable: false });
  });

  test("restore answers", () => {
    const cases: [{ status: string; reason?: string }, string][] = [
      [{ status: "done" }, "Trip is restored. It is back with your shelves."],
      [{ status: "refused", reason: "restore_closed" }, "It is too late to restore this shelf. It goes for good within the hour."],
      [{ status: "refused", reason: "deletion_changed" }, "This shelf was deleted again since this list was read. Try once more."],
      [{ status: "refused", reason: "unreachable" }, "The shelf is on the server. Try again when you are online."],
      [{ status: "refused", reason: "__proto__" }, "That did not work."],
    ];
    for (const [answer, words] of cases) expect(restoreWords("Trip", answer)).toBe(words);
  });
});

describe("device-shelf operations", () => {
  let open: { profile: Profile; page: TestPage } | undefined;
  afterEach(() => {
    if (open !== undefined) closeProfile(open.profile, [open.page]);
    open = undefined;
  });

  async function ops() {
    const profile = newProfile();
    const page = openPage(profile);
    open = { profile, page };
    await page.shelves.start();
    const forgotten: string[] = [];
    return { page, forgotten, ops: deviceShelfOperations(page.shelves, { forgetWorkspace: (id) => forgotten.push(id), log: () => undefined }) };
  }

  test("make, rename and delete by the typed name; refusals and failures are records", async () => {
    const { ops: o, forgotten } = await ops();
    expect(await o.createDeviceShelf({ name: "   " })).toEqual({ status: "failed" });
    const made = await o.createDeviceShelf({ name: "  Trip " });
    expect(made.status).toBe("done");
    const shelfId = made.status === "done" ? made.shelfId : "";
    expect(o.observeDeviceShelves().getSnapshot()).toEqual([{ shelfId, name: "Trip", syncing: false }]);
    expect(await o.renameDeviceShelf({ shelfId, name: "Plans" })).toEqual({ status: "done" });
    expect(await o.renameDeviceShelf({ shelfId: "nope", name: "Plans" })).toEqual({ status: "failed" });
    expect(await o.deleteDeviceShelf({ shelfId, typedName: "plans" })).toEqual({ status: "refused", reason: "name_mismatch" });
    expect(await o.deleteDeviceShelf({ shelfId, typedName: " Plans  " })).toEqual({ status: "done" });
    expect(forgotten).toEqual([shelfId]);
    expect(o.isDeviceShelf({ shelfId })).toBe(false);
  });

  test("names with control characters are kept as shown; inherited names are names like any other", async () => {
    const { ops: o } = await ops();
    expect(await o.createDeviceShelf({ name: "\u0000\u0007 \u001f" })).toEqual({ status: "failed" });
    const made = await o.createDeviceShelf({ name: "\u0000Trip\tto\u0000\u0085sea\u007f" });
    const shelfId = made.status === "done" ? made.shelfId : "";
    for (const name of ["__proto__", "constructor"]) {
      const other = await o.createDeviceShelf({ name });
      expect(other.status).toBe("done");
    }
    // Made within one millisecond they may list in either order (ties go by id).
    const names = () => o.observeDeviceShelves().getSnapshot().map((s) => s.name).sort();
    expect(names()).toEqual(["Trip to sea", "__proto__", "constructor"].sort());
    expect(await o.renameDeviceShelf({ shelfId, name: "\u0007\u0000" })).toEqual({ status: "failed" });
    expect(await o.renameDeviceShelf({ shelfId, name: "Plans\u0000" })).toEqual({ status: "done" });
    expect(await o.deleteDeviceShelf({ shelfId, typedName: "Plans" })).toEqual({ status: "done" });
    expect(names()).toEqual(["__proto__", "constructor"]);
  });

  test("a shelf being moved is refused as syncing", async () => {
    const { ops: o, page } = await ops();
    const made = await o.createDeviceShelf({ name: "Trip" });
    const shelfId = made.status === "done" ? made.shelfId : "";
    await page.shelves.setConverting(shelfId, "u1", "r1");
    expect(await o.deleteDeviceShelf({ shelfId, typedName: "Trip" })).toEqual({ status: "refused", reason: "syncing" });
  });

  test("the device home as a record", async () => {
    const { ops: o } = await ops();
    expect(await o.findDeviceHome()).toEqual({ status: "shelf", shelfId: expect.any(String) });
  });
});

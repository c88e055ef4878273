import { describe, expect, it } from "vitest";

import { firstFreeName, numberedName, safeFolderName, saveName } from "./folderName";
import { IDLE_LOOPS, LocalCopies, type MirrorLoops, type MirrorableShelf } from "./localCopies";
import { MIRROR_SETTINGS_KEY, readMirrorSettings } from "./settings";
import { eraseConfirmation, listPaths, OFF_STATE, passFields, statusLine, type LocalCopyState, type MirrorPassOutcome } from "./status";

const bytes = (text: string) => new TextEncoder().encode(text).length;

describe("folder names", () => {
  it.each([
    ["Notes", "Notes"],
    ["a/b", "a b"],
    ["tab\there\u0000nul", "tab here nul"],
    ["...dots", "dots"],
    [". .", "Shelf"],
    ["", "Shelf"],
    ["  ", "Shelf"],
    ["/", "Shelf"],
    ["\u0001\u0002", "Shelf"],
    ["constructor", "constructor"],
    ["__proto__", "__proto__"],
  ])("%j is made safe as %j", (name, safe) => {
    expect(safeFolderName(name)).toBe(safe);
  });

  it("two shelves named alike get the name and ' 2'; a name differing in case then gets ' 3'", () => {
    const taken: string[] = [];
    for (const name of ["Notes", "Notes", "NOTES"]) taken.push(firstFreeName(name, taken)!);
    expect(taken).toEqual(["Notes", "Notes 2", "NOTES 3"]);
  });

  it("compares names normalised: a composed and a decomposed é clash", () => {
    expect(firstFreeName("Caf\u00e9", ["Cafe\u0301"])).toBe("Caf\u00e9 2");
  });

  it("a long name is cut so that it and its suffix fit 255 bytes, never inside a character", () => {
    const long = "é".repeat(200); // 400 bytes
    const first = numberedName(safeFolderName(long), 1);
    expect(bytes(first)).toBeLessThanOrEqual(255);
    expect(first).toBe("é".repeat(127));
    const second = firstFreeName(long, [first])!;
    expect(second.endsWith(" 2")).toBe(true);
    expect(bytes(second)).toBeLessThanOrEqual(255);
    expect(second).toBe("é".repeat(126) + " 2");
    const tenth = numberedName(safeFolderName("x".repeat(300)), 1000);
    expect(bytes(tenth)).toBe(255);
  });

  it("with a thousand names taken there is no free name", () => {
    const taken = ["Notes", ...Array.from({ length: 999 }, (_, i) => `Notes ${i + 2}`)];
    expect(firstFreeName("Notes", taken)).toBeNull();
    expect(firstFreeName("Notes", taken.slice(0, 999))).toBe("Notes 1000");
  });
});

describe("save names", () => {
  it("clean the shelf's name and keep it and its extension within 255 bytes", () => {
    expect(saveName("Notes/2026", "zip")).toBe("Notes 2026.zip");
    expect(saveName("..", "zip")).toBe("Shelf.zip");
    const long = saveName("ü".repeat(300), "zip");
    expect(long.endsWith(".zip")).toBe(true);
    expect(bytes(long)).toBeLessThanOrEqual(255);
    expect(long).toBe("ü".repeat(125) + ".zip");
  });
});

describe("the mirror settings record", () => {
  it("reads unreadable or foreign content as empty and drops entries it cannot read", () => {
    const store = (text: string | null) => ({ getItem: () => text, setItem: () => undefined });
    expect(readMirrorSettings(store("{not json"))).toEqual({});
    expect(readMirrorSettings(store("[1,2]"))).toEqual({});
    expect(readMirrorSettings(store(null))).toEqual({});
    const read = readMirrorSettings(store(JSON.stringify({ A: { folder: "Notes" }, B: { folder: 3 }, C: { folder: "X", erase: true }, __proto__: { folder: "P" } })));
    expect(Object.keys(read).sort()).toEqual(["A", "C"]);
    expect(read.C?.erase).toEqual({ deleteForGood: [] });
  });
});

const state = (over: Partial<LocalCopyState>): LocalCopyState => ({ ...OFF_STATE, available: true, on: true, ...over });

describe("status lines", () => {
  it("lists at most three paths, then how many more", () => {
    expect(listPaths(["a"])).toBe("a");
    expect(listPaths(["a", "b", "c"])).toBe("a, b, c");
    expect(listPaths(["a", "b", "c", "d", "e"])).toBe("a, b, c and 2 more");
    expect(listPaths(["a"], 4)).toBe("a and 3 more");
  });

  it.each<[string, Partial<LocalCopyState>, string, boolean?]>([
    ["off", { on: false, status: "off" }, "Off"],
    ["off with a problem", { on: false, status: "off", problem: "The folder could not be removed: busy" }, "The folder could not be removed: busy"],
    ["off while erasing", { on: false, status: "off" }, "Erasing its folder.", true],
    ["off with kept items", { on: false, status: "off", kept: ["a.md", "b.md"] }, "Off. What was only in its folder was kept there, and no longer syncs: a.md, b.md."],
    ["starting", { status: "starting" }, "Starting."],
    ["up to date", { status: "up-to-date", folder: "/h/TesselGrove/Notes" }, "Up to date: /h/TesselGrove/Notes"],
    ["up to date, no folder", { status: "up-to-date" }, "Up to date"],
    [
      "up to date with one left-out folder",
      { status: "up-to-date", folder: "/f", leftOut: 1, leftOutFolders: ["node_modules"] },
      "Up to date: /f. One folder is not added, since a program made it: node_modules.",
    ],
    ["working", { status: "working", folder: "/f" }, "Updating: /f"],
    [
      "one held file",
      { status: "held", held: 1, heldFiles: ["a.md"] },
      "One file has changes the app cannot read: a.md. Each stays as it is until it is fixed in the folder.",
    ],
    [
      "several held files",
      { status: "held", held: 5, heldFiles: ["a", "b", "c", "d", "e"] },
      "5 files have changes the app cannot read: a, b, c and 2 more. Each stays as it is until it is fixed in the folder.",
    ],
    ["one too large", { status: "held", tooLarge: 1, tooLargeFiles: ["big.md"] }, "One file is too large to add: big.md. It stays in the folder only."],
    ["several too large", { status: "held", tooLarge: 2, tooLargeFiles: ["x", "y"] }, "2 files are too large to add: x, y. They stay in the folder only."],
    [
      "held, too large and left out together",
      { status: "held", held: 1, heldFiles: ["a"], tooLarge: 1, tooLargeFiles: ["b"], leftOut: 2, leftOutFolders: [".git", "target"] },
      "One file has changes the app cannot read: a. Each stays as it is until it is fixed in the folder. One file is too large to add: b. It stays in the folder only. 2 folders are not added, since a program made them: .git, target.",
    ],
    ["waiting", { status: "waiting", problem: "the disk is full" }, "Waiting: the disk is full"],
    ["waiting without a reason", { status: "waiting" }, "Waiting: it starts again shortly."],
    ["unavailable", { status: "unavailable", problem: "the folder moved" }, "Not available: the folder moved"],
    ["unavailable without a reason", { status: "unavailable" }, "Not available: the folder cannot be used."],
  ])("%s", (_name, over, line, erasing) => {
    expect(statusLine(state(over), erasing === true)).toBe(line);
  });

  it.each<[string, MirrorPassOutcome | undefined, Partial<LocalCopyState>]>([
    ["no pass yet", undefined, { status: "starting" }],
    ["busy", { result: "busy" }, { status: "working" }],
    ["acted", { result: "acted" }, { status: "working" }],
    ["refused", { result: "refused", why: "not signed in" }, { status: "waiting", problem: "not signed in" }],
    ["unavailable", { result: "unavailable", reason: "gone" }, { status: "unavailable", problem: "gone" }],
    ["idle, clean", { result: "idle" }, { status: "up-to-date" }],
    ["idle with held", { result: "idle", held: [{ path: "a.md", why: "binary" }] }, { status: "held", held: 1, heldFiles: ["a.md"] }],
    ["idle with kept counts only", { result: "idle", keptTooLarge: 2 }, { status: "held", tooLarge: 2 }],
    ["idle with left out only", { result: "idle", leftOut: [".git"] }, { status: "up-to-date", leftOut: 1, leftOutFolders: [".git"] }],
  ])("a pass %s", (_name, pass, expected) => {
    expect(passFields(pass)).toMatchObject(expected);
  });
});

describe("the turn-off confirmation", () => {
  const plan = { files: 3, bytes: 10, hidden: [] as string[], more_hidden: 0, only: 0, too_big: [] as { path: string; bytes: number }[] };
  const where = { folder: "/h/TesselGrove/Notes 2", heldFiles: [] as string[], tooLargeFiles: [] as string[] };

  it("with nothing only in the folder: the first line alone, and Remove", () => {
    const c = eraseConfirmation("Notes", plan, where);
    expect(c.title).toBe("Remove the folder for Notes?");
    expect(c.lines).toEqual(["Your notes and files stay in Tessel Grove. The folder's copies are deleted."]);
    expect(c.confirm).toBe("Remove");
    expect(c.deleteForGood).toEqual([]);
  });

  it("names what is only in the folder and where it goes", () => {
    const c = eraseConfirmation("Notes", { ...plan, only: 2, hidden: [".only-here.md"] }, { ...where, heldFiles: ["bad.md"] });
    expect(c.lines[1]).toBe("What's only in the folder goes to the Trash, in a folder named Notes 2: bad.md, .only-here.md.");
    expect(eraseConfirmation("Notes", { ...plan, only: 1 }, { ...where, folder: null }).lines[1]).toBe("What's only in the folder goes to the Trash, for the shelf.");
  });

  it("one too big for the Trash", () => {
    const c = eraseConfirmation("Notes", { ...plan, only: 1, too_big: [{ path: "film.mkv", bytes: 3 * 1024 ** 3 }] }, where);
    expect(c.lines[2]).toBe("One of them, film.mkv (3.0 GB), is too big for the Trash and will be deleted for good. Remove the folder anyway?");
    expect(c.deleteForGood).toEqual(["film.mkv"]);
  });

  it("several too big for the Trash: three with sizes, then the rest counted", () => {
    const tooBig = ["a", "b", "c", "d"].map((path, i) => ({ path, bytes: (i + 1) * 1024 * 1024 * 20 }));
    const c = eraseConfirmation("Notes", { ...plan, only: 4, too_big: tooBig }, where);
    expect(c.lines[2]).toBe("Some of them are too big for the Trash and will be deleted for good: a (20 MB), b (40 MB), c (60 MB) and 1 more. Remove the folder anyway?");
    expect(c.deleteForGood).toEqual(["a", "b", "c", "d"]);
  });
});

/// A shell in memory: a mirror root of folder names, and the commands the page sends.
function memoryShell(options: { names?: string[]; failBackground?: number; refuseMake?: (name: string) => boolean } = {}) {
  const folders = new Set(options.names ?? []);
  const sent: { command: string; args?: Record<string, unknown> }[] = [];
  let backgroundFailures = options.failBackground ?? 0;
  const shell = {
    folders,
    sent,
    async invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
      sent.push({ command, args });
      switch (command) {
        case "mirror_folder":
          return { root: "/home/p/TesselGrove", names: [...folders] };
        case "mirror_make": {
          const name = String(args?.shelf);
          if (options.refuseMake?.(name)) return false;
          if ([...folders].some((f) => f.toLowerCase() === name.toLowerCase())) return false;
          folders.add(name);
          return true;
        }
        case "mirror_erase":
          folders.delete(String(args?.shelf));
          return { deleted: 1, deleted_for_good: 0, recycled: true };
        case "mirror_erase_plan":
          return { files: 1, bytes: 5, hidden: [".x"], more_hidden: 0, only: 1, too_big: [] };
        case "mirror_background":
          if (backgroundFailures > 0) {
            backgroundFailures -= 1;
            throw "no tray";
          }
          return null;
        default:
          return null;
      }
    },
  };
  return shell;
}

function memoryStore() {
  const map = new Map<string, string>();
  return { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v), map };
}

function rig(shelves: MirrorableShelf[], shell = memoryShell(), loops: MirrorLoops = IDLE_LOOPS) {
  const store = memoryStore();
  const copies = new LocalCopies({
    shell,
    store: () => store,
    loops,
    shelves: { shelves: () => shelves, subscribe: () => () => undefined },
    log: () => undefined,
  });
  return { copies, shell, store };
}

const lastOf = (shell: ReturnType<typeof memoryShell>, command: string) => [...shell.sent].reverse().find((s) => s.command === command)?.args;

describe("turning shelves' mirrors on and off", () => {
  it("two shelves named Notes get 'Notes' and 'Notes 2'; the tray hears every row and the shell hears 'background' once", async () => {
    const { copies, shell } = rig([
      { shelfId: "A", name: "Notes" },
      { shelfId: "B", name: "Notes" },
    ]);
    const a = await copies.setLocalCopy({ shelfId: "A", on: true });
    const b = await copies.setLocalCopy({ shelfId: "B", on: true });
    expect(a).toMatchObject({ on: true, status: "starting", folder: "/home/p/TesselGrove/Notes" });
    expect(b.folder).toBe("/home/p/TesselGrove/Notes 2");
    expect(statusLine(b)).toBe("Starting.");
    const rows = JSON.parse(String(lastOf(shell, "tray_status")?.status)) as { shelfId: string; on: boolean; name: string }[];
    expect(rows.map((r) => [r.shelfId, r.name, r.on])).toEqual([
      ["A", "Notes", true],
      ["B", "Notes", true],
    ]);
    expect(shell.sent.filter((s) => s.command === "mirror_background").map((s) => s.args)).toEqual([{ on: true }]);
  });

  it("a name taken on disk meanwhile is skipped; with every name taken the shelf stays off with 'no free folder name'", async () => {
    const taken = memoryShell({ refuseMake: (name) => name === "Notes" });
    const { copies } = rig([{ shelfId: "A", name: "Notes" }], taken);
    expect((await copies.setLocalCopy({ shelfId: "A", on: true })).folder).toBe("/home/p/TesselGrove/Notes 2");
    const full = memoryShell({ refuseMake: () => true });
    const second = rig([{ shelfId: "A", name: "Notes" }], full);
    const answer = await second.copies.setLocalCopy({ shelfId: "A", on: true });
    expect(answer).toMatchObject({ on: false, status: "off", problem: "no free folder name" });
    expect(full.sent.filter((s) => s.command === "mirror_make")).toHaveLength(1000);
    expect(second.store.map.get(MIRROR_SETTINGS_KEY)).toBe("{}");
  });

  it("turning off stops the loop, erases with the confirmed paths, and the last one off tells the shell", async () => {
    const stopped: string[] = [];
    const loops: MirrorLoops = { ...IDLE_LOOPS, stop: (id) => void stopped.push(id) };
    const { copies, shell } = rig([{ shelfId: "A", name: "Notes" }], memoryShell(), loops);
    await copies.setLocalCopy({ shelfId: "A", on: true });
    expect(await copies.erasePlan("A")).toMatchObject({ only: 1, hidden: [".x"] });
    const off = await copies.setLocalCopy({ shelfId: "A", on: false, deleteForGood: ["big.bin", 3] });
    expect(stopped).toEqual(["A"]);
    expect(lastOf(shell, "mirror_erase")).toEqual({ shelf: "Notes", owned: { files: {}, dirs: [] }, forGood: ["big.bin"] });
    expect(off).toMatchObject({ on: false, status: "off", folder: null });
    expect(shell.folders.has("Notes")).toBe(false);
    expect(shell.sent.filter((s) => s.command === "mirror_background").map((s) => s.args)).toEqual([{ on: true }, { on: false }]);
    expect(await copies.erasePlan("A")).toBeNull();
  });

  it("at start the shell hears 'background' only when a shelf is mirrored, and the mirrored shelves' loops start", async () => {
    const quiet = rig([{ shelfId: "A", name: "Notes" }]);
    await quiet.copies.start();
    expect(quiet.shell.sent.filter((s) => s.command === "mirror_background")).toEqual([]);
    expect(quiet.shell.sent.map((s) => s.command)).toContain("tray_status");
    const started: string[] = [];
    const loops: MirrorLoops = { ...IDLE_LOOPS, start: (id) => void started.push(id) };
    const mirrored = rig([{ shelfId: "A", name: "Notes" }], memoryShell(), loops);
    mirrored.store.setItem(MIRROR_SETTINGS_KEY, JSON.stringify({ A: { folder: "Notes" } }));
    await mirrored.copies.start();
    expect(started).toEqual(["A"]);
    expect(mirrored.shell.sent.filter((s) => s.command === "mirror_background").map((s) => s.args)).toEqual([{ on: true }]);
  });

  it("a failed background send is tried again at the next change", async () => {
    const shell = memoryShell({ failBackground: 1 });
    const { copies } = rig([{ shelfId: "A", name: "A" }, { shelfId: "B", name: "B" }], shell);
    await copies.setLocalCopy({ shelfId: "A", on: true });
    await copies.setLocalCopy({ shelfId: "B", on: true });
    await Promise.resolve();
    expect(shell.sent.filter((s) => s.command === "mirror_background").map((s) => s.args)).toEqual([{ on: true }, { on: true }]);
  });

  it("a failed erase keeps the shelf off with its folder and the failure; turning on finishes the erase first", async () => {
    const shell = memoryShell();
    const failing = { ...shell, invoke: async (command: string, args?: Record<string, unknown>) => {
      if (command === "mirror_erase" && fail) throw "the folder is still open";
      return shell.invoke(command, args);
    } };
    let fail = true;
    const { copies } = rig([{ shelfId: "A", name: "Notes" }], failing as unknown as ReturnType<typeof memoryShell>);
    await copies.setLocalCopy({ shelfId: "A", on: true });
    const off = await copies.setLocalCopy({ shelfId: "A", on: false });
    expect(off).toMatchObject({ on: false, status: "off", folder: "/home/p/TesselGrove/Notes", problem: "The folder could not be removed: the folder is still open" });
    expect(copies.rows()[0]?.erasing).toBe(true);
    expect(await copies.setLocalCopy({ shelfId: "A", on: true })).toMatchObject({ on: false, problem: "The folder could not be removed: the folder is still open" });
    fail = false;
    const on = await copies.setLocalCopy({ shelfId: "A", on: true });
    expect(on).toMatchObject({ on: true, status: "starting" });
    expect(shell.sent.filter((s) => s.command === "mirror_erase")).toHaveLength(1);
  });

  it("passes the loop reports move the status", async () => {
    let report: ((o: MirrorPassOutcome) => void) | undefined;
    const loops: MirrorLoops = { ...IDLE_LOOPS, start: (_id, _folder, r) => (report = r) };
    const { copies } = rig([{ shelfId: "A", name: "Notes" }], memoryShell(), loops);
    await copies.setLocalCopy({ shelfId: "A", on: true });
    report!({ result: "idle" });
    expect(statusLine(copies.state("A"))).toBe("Up to date: /home/p/TesselGrove/Notes");
  });

  it("bad arguments and no shell answer the off default", async () => {
    const { copies } = rig([]);
    expect(await copies.setLocalCopy({ shelfId: "", on: true })).toEqual(OFF_STATE);
    expect(await copies.setLocalCopy({ shelfId: "A", on: "yes" })).toEqual(OFF_STATE);
    const none = new LocalCopies({ shell: null, store: () => undefined, loops: IDLE_LOOPS, shelves: { shelves: () => [], subscribe: () => () => undefined }, log: () => undefined });
    expect(await none.setLocalCopy({ shelfId: "A", on: true })).toEqual(OFF_STATE);
    expect(none.rows()).toEqual([]);
  });

  it("lists the source's shelves, then shelves named only in the settings, each once, named by folder", async () => {
    const { copies, store } = rig([{ shelfId: "A", name: "" }, { shelfId: "B", name: "Work" }]);
    store.setItem(MIRROR_SETTINGS_KEY, JSON.stringify({ A: { folder: "Old A" }, Z: { folder: "Gone" }, B: { folder: "Work" } }));
    expect(copies.rows().map((r) => [r.shelfId, r.name])).toEqual([
      ["A", "Old A"],
      ["B", "Work"],
      ["Z", "Gone"],
    ]);
  });

  it("answers the tray panel: a switch, and a plan as its JSON text or 'null'", async () => {
    const { copies, shell } = rig([{ shelfId: "A", name: "Notes" }]);
    await copies.answerTray("tray-toggle", { shelfId: "A", on: true, deleteForGood: [] });
    expect(copies.state("A").on).toBe(true);
    await copies.answerTray("tray-erase-plan", { shelfId: "A" });
    expect(JSON.parse(String(lastOf(shell, "tray_erase_plan_ready")?.plan))).toMatchObject({ only: 1 });
    await copies.answerTray("tray-erase-plan", { shelfId: "Q" });
    expect(lastOf(shell, "tray_erase_plan_ready")).toEqual({ shelfId: "Q", plan: "null" });
  });
});

describe("handing a moved shelf over to the account", () => {
  /** A shelf "A" mirrored into "Notes"; `rehome` answers each mirror_rehome try in turn (a string fails it). */
  function handOverRig(options: { rehome?: (number | string)[]; onDevice?: boolean; settings?: Record<string, unknown> } = {}) {
    const shell = memoryShell({ names: ["Notes"] });
    const answers = [...(options.rehome ?? [0])];
    const invoke = async (command: string, args?: Record<string, unknown>): Promise<unknown> => {
      if (command !== "mirror_rehome") return shell.invoke(command, args);
      shell.sent.push({ command, args });
      const answer = answers.shift() ?? 0;
      if (typeof answer === "string") throw answer;
      return answer;
    };
    const events: string[] = [];
    let stopping: (() => void) | undefined;
    const loops: MirrorLoops = {
      ...IDLE_LOOPS,
      start: (id, folder) => void events.push(`start ${id} ${folder}`),
      // The loop ends a while after it is asked to: its step in flight, then its folder closed.
      stop: (id) =>
        new Promise<void>((done) => {
          events.push(`stop ${id}`);
          stopping = () => {
            events.push(`closed ${id}`);
            done();
          };
        }),
    };
    const store = memoryStore();
    store.setItem(MIRROR_SETTINGS_KEY, JSON.stringify(options.settings ?? { A: { folder: "Notes" } }));
    const waits: number[] = [];
    const logs: string[] = [];
    const copies = new LocalCopies({
      shell: { invoke },
      store: () => store,
      loops,
      shelves: { shelves: () => [{ shelfId: "A", name: "Notes" }], subscribe: () => () => undefined },
      log: (line) => void logs.push(line),
      onDevice: () => options.onDevice,
      wait: async (ms) => void waits.push(ms),
    });
    const settings = () => readMirrorSettings(store);
    const rehomes = () => shell.sent.filter((s) => s.command === "mirror_rehome").map((s) => s.args);
    return { copies, events, settings, waits, logs, rehomes, closeLoop: () => stopping?.() };
  }

  it("begins by noting the new shelf and stopping the loop, resolving once the folder is closed; the switch waits meanwhile", async () => {
    const { copies, events, settings, closeLoop } = handOverRig();
    let begun: boolean | undefined;
    const beginning = copies.beginHandOver("A", "B").then((b) => (begun = b));
    await new Promise((done) => setTimeout(done, 0));
    expect(events).toEqual(["stop A"]);
    expect(begun).toBeUndefined();
    closeLoop();
    await beginning;
    expect(begun).toBe(true);
    expect(events).toEqual(["stop A", "closed A"]);
    expect(settings()).toEqual({ A: { folder: "Notes", movingTo: "B" } });
    // Turned off while moving: nothing is erased and no loop starts.
    await copies.setLocalCopy({ shelfId: "A", on: false });
    await copies.setLocalCopy({ shelfId: "A", on: true });
    expect(settings()).toEqual({ A: { folder: "Notes", movingTo: "B" } });
    expect(events).toEqual(["stop A", "closed A"]);
  });

  it("a shelf not mirrored, or being erased, takes no part", async () => {
    for (const settings of [{}, { A: { folder: "Notes", erase: { deleteForGood: [] } } }]) {
      const { copies, events } = handOverRig({ settings });
      expect(await copies.beginHandOver("A", "B")).toBe(false);
      expect(events).toEqual([]);
    }
  });

  it("handed over: the folder goes to the new shelf, the old id's staged entries are renamed (tried again after 200 ms) and the new shelf's loop starts", async () => {
    const { copies, events, settings, waits, rehomes, closeLoop } = handOverRig({ rehome: ["the staging folder is busy", 0] });
    const beginning = copies.beginHandOver("A", "B");
    await new Promise((done) => setTimeout(done, 0));
    closeLoop();
    await beginning;
    await copies.finishHandOver("A", "B", true);
    expect(settings()).toEqual({ B: { folder: "Notes" } });
    expect(rehomes()).toEqual([{ from: "A", to: "B" }, { from: "A", to: "B" }]);
    expect(waits).toEqual([200]);
    expect(events.at(-1)).toBe("start B Notes");
  });

  it("staged entries still left after three tries keep their shelf in `formerly`; the new shelf's loop starts all the same", async () => {
    const { copies, events, settings, waits, logs, rehomes } = handOverRig({ rehome: [2, "no", 1] });
    await copies.finishHandOver("A", "B", true);
    expect(rehomes()).toHaveLength(3);
    expect(waits).toEqual([200, 400]);
    expect(settings()).toEqual({ B: { folder: "Notes", formerly: ["A"] } });
    expect(logs).toContain("[convert] the shelf's Markdown Mirror could not go on");
    expect(events.at(-1)).toBe("start B Notes");
  });

  it("not handed over: the note of the new shelf goes and the old shelf goes on mirroring", async () => {
    const { copies, events, settings, rehomes } = handOverRig({ settings: { A: { folder: "Notes", movingTo: "B" } } });
    await copies.finishHandOver("A", "B", false);
    expect(settings()).toEqual({ A: { folder: "Notes" } });
    expect(rehomes()).toEqual([]);
    expect(events).toEqual(["start A Notes"]);
  });

  it("at start, an entry still moving goes on mirroring the old shelf while it is on the device (or nobody can tell), else the hand-over is finished", async () => {
    for (const [onDevice, after, loop] of [
      [true, { A: { folder: "Notes" } }, "start A Notes"],
      [undefined, { A: { folder: "Notes" } }, "start A Notes"],
      [false, { B: { folder: "Notes" } }, "start B Notes"],
    ] as const) {
      const { copies, events, settings, rehomes } = handOverRig({ onDevice, settings: { A: { folder: "Notes", movingTo: "B" } } });
      await copies.start();
      expect(settings(), String(onDevice)).toEqual(after);
      expect(events).toEqual([loop]);
      expect(rehomes()).toEqual(onDevice === false ? [{ from: "A", to: "B" }] : []);
    }
  });
});

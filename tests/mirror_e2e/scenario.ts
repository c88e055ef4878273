// The mirror's end-to-end scenario, run by a test build of the program in its real main window
// with a private home folder: the page makes and opens a shelf folder, sends disk operations
// over both roads and reads the answers byte for byte, and is refused renaming the open folder.
// It reports through the test command `e2e_report`; the program exits when it is done.

import { openRoad } from "../../src/lib/engine/transport/open";
import { type Answer, InvokeRoad, type NativeBridge, type Road } from "../../src/lib/engine/transport/roads";
import { Method, payload } from "../../src/lib/engine/transport/roadFrames";

type Check = { name: string; ok: boolean; detail?: string };

const bridge = (globalThis as { __TG_INTERNALS__?: NativeBridge }).__TG_INTERNALS__;
const checks: Check[] = [];
const decoder = new TextDecoder();

function check(name: string, ok: boolean, detail?: unknown): void {
  checks.push({ name, ok, detail: detail === undefined ? undefined : String(detail) });
}

function text(answer: Answer): string {
  return answer.type === "ok" ? decoder.decode(answer.bytes) : `error: ${answer.error}`;
}

async function invoke(command: string, args: unknown): Promise<string> {
  try {
    return JSON.stringify(await (bridge as NativeBridge).invoke(command, args));
  } catch (error) {
    return `error: ${error instanceof Error ? error.message : String(error)}`;
  }
}

function execute(road: Road, op: unknown, folder = "Notes"): Promise<Answer> {
  return road.call(Method.mirrorExecute, payload.mirrorExecute(folder, typeof op === "string" ? op : JSON.stringify(op)));
}

async function sha256Hex(words: string): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(words)));
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}

async function shortDigest(words: string): Promise<string> {
  return (await sha256Hex(words)).slice(0, 32);
}

type Staged = { kind: string; name?: string; fileName?: string; text?: string; matches?: boolean };

async function displacedEntries(): Promise<Staged[]> {
  const listing = await invoke("mirror_staging", { shelf: "Notes" });
  return (JSON.parse(listing.startsWith("error") ? "[]" : listing) as Staged[]).filter((e) => e.kind === "displaced");
}

async function scenario(): Promise<void> {
  const opened = await openRoad(bridge as NativeBridge);
  check("transport_info leads to the fast road", opened.road.kind === "fast", opened.whyNotFast);
  const fast = opened.road;
  const slow = new InvokeRoad(bridge as NativeBridge);

  check("mirror_make makes the folder", (await invoke("mirror_make", { shelf: "Notes" })) === "true");
  check("mirror_make again answers false", (await invoke("mirror_make", { shelf: "Notes" })) === "false");
  const open = await invoke("mirror_open", { shelf: "Notes", shelfId: "Shelf1", maxFileBytes: 1048576 });
  if (open.includes("does not keep file ids")) {
    check("the home folder's file system keeps no file ids: nothing more to see here", true, open);
    return;
  }
  check("mirror_open answers null", open === "null", open);

  const made = text(await execute(fast, { kind: "mkdir", folder: "F", at: { parent: "@root", name: "Daily" } }));
  const dir = /^\{"status":"done","dir":"([0-9a-f]{32})"\}$/.exec(made);
  check("fast: mkdir answers done with the folder's id", dir !== null, made);
  const daily = dir ? dir[1] : "";

  const created = text(await execute(slow, ["create", "n1", [daily, "a.md"], "first words"]));
  const file = /^\{"status":"done","file":"([0-9a-f]{32})"\}$/.exec(created);
  check("invoke: create in the new folder answers done with the file's id", file !== null, created);
  const a = file ? file[1] : "";

  const written = text(await execute(fast, { kind: "write", note: "n1", file: a, at: { parent: daily, name: "a.md" }, expect: "first words", text: "second words" }));
  const digest = await shortDigest("first words");
  const shape = new RegExp(
    `^\\{"status":"done","file":"([0-9a-f]{32})","displaced":\\{"name":"Shelf1~n1~${digest}~[0-9a-f]{17,}~a\\.md",` +
      `"note":"n1","fileName":"a\\.md","text":"first words","matches":true,"large":false\\}\\}$`);
  const write = shape.exec(written);
  check("fast: write answers done with a new id and the old file moved aside, byte for byte", write !== null && write[1] !== a, written);
  const a2 = write ? write[1] : "";

  const stale = { kind: "write", note: "n1", file: a2, at: { parent: daily, name: "a.md" }, expect: "not these words", text: "x" };
  for (const road of [fast, slow]) {
    const refused = text(await execute(road, stale));
    check(`${road.kind}: a stale expect answers {"status":"refused","reason":"changed"}`, refused === '{"status":"refused","reason":"changed"}', refused);
    const empty = text(await execute(road, ""));
    check(`${road.kind}: an empty body gives the reader's fault`, empty === "error: not a disk operation: EOF while parsing a value at line 1 column 0", empty);
    const full = text(await execute(road, ["rmdir", "F", daily, ["@root", "Daily"], false]));
    check(`${road.kind}: rmdir of a full folder answers not_empty`, full === '{"status":"refused","reason":"not_empty"}', full);
  }

  for (const road of [fast, slow]) {
    const scanned = text(await road.call(Method.mirrorScan, payload.mirrorScan("Notes")));
    const want = new RegExp(
      `^\\{"status":"quiet","root":"([0-9a-f]{32})","snapshot":\\{"dirs":\\{"${daily}":\\{"parent":"@root","name":"Daily"\\}\\},` +
        `"files":\\{"${a2}":\\{"parent":"${daily}","name":"a\\.md","text":"second words","note":true\\}\\}\\}\\}$`);
    const quiet = want.exec(scanned);
    check(`${road.kind}: a scan answers the folder and the note byte for byte`, quiet !== null, scanned);
    const replaced = text(await road.call(Method.mirrorScan, payload.mirrorScan("Notes", "0".repeat(32))));
    check(`${road.kind}: a scan naming another root answers replaced`, replaced === '{"status":"unavailable","reason":"replaced"}', replaced);
  }

  const notAHash = await invoke("mirror_take", { shelf: "Notes", file: a2, sha256: "A".repeat(64) });
  check("invoke: a take with an upper-case hash answers not a hash", notAHash === "error: not a hash", notAHash);
  const staged = await displacedEntries();
  check("invoke: the staging listing shows the note moved aside, matching", staged.length === 1 && staged[0]?.fileName === "a.md" && staged[0]?.text === "first words" && staged[0]?.matches === true, JSON.stringify(staged));
  const first = staged[0]?.name ?? "";

  const took = await invoke("mirror_take", { shelf: "Notes", file: a2, sha256: await sha256Hex("second words") });
  check("invoke: mirror_take stores the note's bytes and answers their size", took === '{"size":12}', took);
  const other = await invoke("mirror_take", { shelf: "Notes", file: a2, sha256: await sha256Hex("other words") });
  check("invoke: mirror_take under another hash refuses the copy", other === "error: the bytes changed while they were copied", other);
  const tookStaged = await invoke("mirror_take_staged", { shelf: "Notes", name: first, sha256: await sha256Hex("first words") });
  check("invoke: mirror_take_staged stores the staged note's bytes", tookStaged === '{"size":11}', tookStaged);

  const onto = await invoke("mirror_restore", { shelf: "Notes", name: first, to: "Daily" });
  check('invoke: restoring onto an existing name answers "exists" in the refusal form', onto === 'error: "exists"', onto);
  const restored = await invoke("mirror_restore", { shelf: "Notes", name: first, to: "restored.md" });
  check("invoke: mirror_restore puts the staged note back at the top", restored === "null", restored);

  const again = text(await execute(fast, { kind: "write", note: "n1", file: a2, at: { parent: daily, name: "a.md" }, expect: "second words", text: "third words" }));
  const second = /"displaced":\{"name":"([^"]+)"/.exec(again);
  check("fast: a second write moves the taken note aside", second !== null, again);
  const secondName = second ? second[1] : "";
  const cleaned = await invoke("mirror_clean", { shelf: "Notes", name: secondName, ingested: false });
  check("invoke: mirror_clean of an unchanged staged note answers null", cleaned === "null", cleaned);
  const cleanedAgain = await invoke("mirror_clean", { shelf: "Notes", name: secondName, ingested: true });
  check("invoke: cleaning it again answers a word in the refusal form", /^error: "[a-z_]+"$/.test(cleanedAgain), cleanedAgain);
  const left = await displacedEntries();
  check("invoke: nothing of this shelf is left in staging", left.length === 0, JSON.stringify(left));

  const after = text(await fast.call(Method.mirrorScan, payload.mirrorScan("Notes")));
  check("fast: the scan shows the restored note and the third words",
    after.includes('"name":"restored.md","text":"first words","note":true') && after.includes('"name":"a.md","text":"third words","note":true'), after);

  const renamed = await invoke("mirror_rename", { from: "Notes", to: "Journal" });
  check("renaming an open folder is refused", renamed === "error: shelf folder Notes is open", renamed);
  check("mirror_close answers null", (await invoke("mirror_close", { shelf: "Notes" })) === "null");
  const closed = text(await execute(fast, stale));
  check("fast: a closed folder is not open", closed === "error: shelf folder Notes is not open", closed);
  const unscanned = text(await fast.call(Method.mirrorScan, payload.mirrorScan("Notes")));
  check("fast: a closed folder is not scanned", unscanned === "error: shelf folder Notes is not open", unscanned);
  check("once closed it may be renamed", (await invoke("mirror_rename", { from: "Notes", to: "Journal" })) === "true");

  const folder = JSON.parse(await invoke("mirror_folder", {})) as { root: string };
  await throughTheMount(fast, folder.root);
}

type Fetch = { id: number; folder: string; sha256: string; size: number };

async function waitFor<T>(what: () => Promise<T | undefined>, seconds: number): Promise<T | undefined> {
  const until = Date.now() + seconds * 1000;
  for (;;) {
    const got = await what();
    if (got !== undefined || Date.now() > until) return got;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Register and connect the mirror; a program reading a placeholder through the mount raises
// "mirror-fetch"; the page stores the bytes and mirror_hydrate serves them (or the page's loops
// refused the fetch first, and the bytes stored serve the next read). The program never
// reads through its own mount: a child `cat` does, started by the test build.
async function throughTheMount(fast: Road, root: string): Promise<void> {
  const fetches: Fetch[] = [];
  const stop = await (bridge as NativeBridge & { listen(event: string, handler: (e: { payload: unknown }) => void): Promise<() => Promise<void>> })
    .listen("mirror-fetch", (event) => {
      fetches.push(event.payload as Fetch);
      check('"mirror-fetch" carries exactly id, folder, sha256 and size, in that order', JSON.stringify(Object.keys(event.payload as object)) === '["id","folder","sha256","size"]', JSON.stringify(event.payload));
    });
  check("mirror_make makes the pictures' folder", (await invoke("mirror_make", { shelf: "Pics" })) === "true");
  const registered = await invoke("mirror_register", {});
  check("mirror_register answers null", registered === "null", registered);
  const connected = await invoke("mirror_connect", {});
  check("mirror_connect answers null", connected === "null", connected);
  try {
    const state = JSON.parse(await invoke("e2e_mount_state", {})) as { mounted: boolean; fuse: boolean };
    if (!state.mounted) {
      check(state.fuse ? "the mount stands once connected" : "FUSE is missing here (no /dev/fuse): the reads through the mount are skipped", !state.fuse, JSON.stringify(state));
      return;
    }
    const opened = await invoke("mirror_open", { shelf: "Pics", shelfId: "Shelf2", maxFileBytes: 1048576 });
    check("mirror_open of a folder while connected answers null", opened === "null", opened);
    const words = "bytes served to a program reading through the mount\n";
    const bytes = new TextEncoder().encode(words);
    const sha = await sha256Hex(words);
    const made = text(await execute(fast, { kind: "create", note: "n9", at: { parent: "@root", name: "p.bin" }, text: `\u0000file:${sha}:${bytes.length}` }, "Pics"));
    check("fast: create makes a placeholder without bytes", /^\{"status":"done","file":"[0-9a-f]{32}"\}$/.test(made), made);

    const read = await invoke("e2e_spawn_read", { path: `${root}/Pics/p.bin` });
    const fetch = await waitFor(async () => fetches[0], 30);
    check("a program reading the placeholder raises mirror-fetch", fetch !== undefined, read);
    if (!fetch) return;
    check("the fetch names the folder, the contents and their size", fetch.folder === "pics" && fetch.sha256 === sha && fetch.size === bytes.length, JSON.stringify(fetch));
    const key = `b/${sha}`;
    const wrote = text(await fast.call(Method.filesWrite, payload.filesWrite(key, 0, bytes)));
    const committed = text(await fast.call(Method.filesCommit, payload.filesCommit(key, bytes.length)));
    check("fast: the page stores the bytes", !wrote.startsWith("error") && !committed.startsWith("error"), `${wrote} / ${committed}`);
    // The page's own loops answer "mirror-fetch" too, once its device services have started:
    // "Pics" is no folder of a shelf they run, so they refuse it (a program's read then fails)
    // unless this scenario answered first. Either way the id is answered once, and bytes stored
    // are then served from the stored files without asking the page again.
    const served = await invoke("mirror_hydrate", { id: fetch.id });
    check("mirror_hydrate answers true, or false when the page refused first", served === "true" || served === "false", served);
    const result = await waitFor(async () => {
      const answer = await invoke("e2e_read_result", { id: Number(read) });
      return answer === "null" ? undefined : (JSON.parse(answer) as { code: number; out: string });
    }, 30);
    if (served === "true") {
      check("the program reads the bytes the page stored", result?.code === 0 && result.out === words, JSON.stringify(result));
    } else {
      check("a refused fetch fails the program's read", result !== undefined && result.code !== 0, JSON.stringify(result));
      const again = await invoke("e2e_spawn_read", { path: `${root}/Pics/p.bin` });
      const second = await waitFor(async () => {
        const answer = await invoke("e2e_read_result", { id: Number(again) });
        return answer === "null" ? undefined : (JSON.parse(answer) as { code: number; out: string });
      }, 30);
      check("a read after the bytes were stored is served from them", second?.code === 0 && second.out === words, JSON.stringify(second));
    }
    const twice = await invoke("mirror_hydrate", { id: fetch.id });
    check("an id answered twice answers false", twice === "false", twice);
    check("one read asked once", fetches.length === 1, JSON.stringify(fetches));
    check("mirror_close answers null", (await invoke("mirror_close", { shelf: "Pics" })) === "null");
  } finally {
    // The mount must go before the program ends.
    const gone = await invoke("mirror_disconnect", {});
    check("mirror_disconnect answers null", gone === "null", gone);
    await stop();
  }
}

async function main(): Promise<void> {
  if (!bridge || location.pathname.endsWith("tray.html")) return;
  try {
    await scenario();
  } catch (error) {
    check("the scenario ran to its end", false, error instanceof Error ? error.stack : error);
  }
  await bridge.invoke("e2e_report", { window: location.pathname, phase: "mirror", done: true, checks });
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", () => void main());
} else {
  void main();
}

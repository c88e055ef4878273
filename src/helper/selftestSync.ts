// The service self-test: three devices, each an engine with the notes application on its own
// SQLite replica in the run's folder, led by a leader whose page is always shown and online,
// reach the service through the held session. Two exchange a note and its words by the socket
// alone; a third, from no file, reads it by listing. Other hosts are refused first; with
// accounts handed over, the helper also signs in and out.
import { DeviceEngine } from "../../shared/src/engine/device";
import { newId } from "../../shared/src/ids";
import { notesApp } from "../../shared/src/notesApp/app";
import { alwaysPresent, Leader } from "../lib/engine/leader";
import { helperSqlite } from "../lib/engine/sqlite/helperSqlite";
import type { OpenSqliteDisk } from "../lib/engine/sqlite/openDisk";
import { SqliteDisk } from "../lib/engine/sqlite/sqliteDisk";
import { accountTransport, type AccountTransport } from "../lib/engine/transport/accountTransport";
import { getSessionToken } from "../lib/sessionAuth";
import { helperCore, type PlatformOps } from "./core";
import { kit, type Kit } from "./selftestKit";
import { signInChecks, signOutChecks, type SessionObject, type SignIn } from "./selftestSignIn";

interface CallerOps extends PlatformOps {
  op_helper_selftest_sync_args(): { dir: string; shelf: string; signIn: SignIn | null };
  op_helper_selftest_sync_passed(sentence: string): void;
}
interface SocketLike {
  addEventListener(type: string, listener: (event: { message?: string }) => void): void;
  close(): void;
}
interface HelperGlobals {
  tgHelperSession: SessionObject;
  WebSocket: new (url: string) => SocketLike;
  localStorage?: unknown;
}

const TITLE = "Helper sync self-test";
const FIRST = "From device A: caf\xE9, \u65E5\u672C\u8A9E, \u{1F642}.\n";
const TYPED2 = "Typed on A: na\xEFve, \u0395\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC, \u{1F9ED}.\nSecond line.\n";
const ON_B = "Typed on B, over A's words.\n";
/** Every wait's deadline. */
const WAIT_MS = 20_000;
/** The pause between the first settling and the second, for a late pull or socket push to show. */
const PAUSE_MS = 2_500;
const REFUSED = "not a host the helper reaches";

const K: Kit = kit("helper selftest-sync");
const say: Kit["say"] = K.say;
const check: Kit["check"] = K.check;
const fail: Kit["fail"] = K.fail;
const until: Kit["until"] = K.until;
const core = helperCore<CallerOps>();
const g = globalThis as unknown as HelperGlobals;

/** A leader whose catching up the script can see. */
class TestLeader extends Leader {
  get catching(): boolean {
    return this.catchingUp();
  }
}

interface Device {
  name: string;
  disk: OpenSqliteDisk;
  engine: DeviceEngine;
  leader: TestLeader;
  counts: { commit: number; log: number; rows: number; rowsWhole: number; ticket: number };
  opened: number;
  gone: string[];
}

async function device(dir: string, shelf: string, name: string): Promise<Device> {
  const host = helperSqlite();
  const path = dir + "/" + name + ".db";
  if (host.exists(path)) fail(path + " is there already; each device starts from no file");
  const disk = SqliteDisk.open(host, path);
  const holder: { engine?: DeviceEngine } = {};
  const gone: string[] = [];
  const counts = { commit: 0, log: 0, rows: 0, rowsWhole: 0, ticket: 0 };
  const base = accountTransport(shelf, () => holder.engine?.device ?? "", undefined, { gone: (code) => void gone.push(code) });
  const net: AccountTransport = {
    ...base,
    commit: (b) => (counts.commit++, base.commit(b)),
    log: (a) => (counts.log++, base.log(a)),
    rows: (c, s) => (counts.rows++, base.rows(c, s)),
    rowsWhole: (k, ids) => (counts.rowsWhole++, base.rowsWhole(k, ids)),
    ticket: (d) => (counts.ticket++, base.ticket(d)),
  };
  const engine = await DeviceEngine.boot(disk, notesApp, net);
  holder.engine = engine;
  const leader = new TestLeader(engine, { ticket: net.ticket, socketUrl: net.socketUrl }, alwaysPresent);
  const d: Device = { name, disk, engine, leader, counts, opened: 0, gone };
  leader.onSocketOpen = () => void (d.opened = Date.now());
  leader.start();
  return d;
}

const settled = (d: Device): boolean => !d.leader.catching && d.engine.owed().length === 0;
const upper = (d: Device): string => d.name.toUpperCase();

async function refusedFetch(url: string): Promise<void> {
  let message = "";
  try {
    await fetch(url);
  } catch (e) {
    message = e instanceof Error ? e.message : String(e);
  }
  check(message.includes(REFUSED), "a fetch of " + url + " was not refused as another host (" + (message || "it answered") + ")");
}

async function refusedSocket(url: string): Promise<void> {
  const seen = await new Promise<string>((resolve) => {
    const socket = new g.WebSocket(url);
    socket.addEventListener("open", () => {
      socket.close();
      resolve("open");
    });
    socket.addEventListener("error", (event) => resolve("error " + String(event.message)));
  });
  check(seen.startsWith("error") && seen.includes(REFUSED), "a WebSocket to " + url + " was not refused as another host (" + seen + ")");
}

async function foreignHosts(api: string): Promise<void> {
  await refusedFetch("https://example.com/");
  const own = new URL(api);
  await refusedFetch(own.protocol + "//" + own.hostname + ".example.net" + (own.port === "" ? "" : ":" + own.port) + "/api/shelf/list");
  await refusedFetch("http://169.254.169.254/latest/meta-data/");
  await refusedSocket("wss://example.com/socket");
}

async function main(): Promise<string> {
  const { dir, shelf, signIn } = core.ops.op_helper_selftest_sync_args();
  const api = core.ops.op_helper_net_env()?.api ?? fail("the helper holds no service address");
  check(getSessionToken() === null, "a script in the helper can read a session id");
  check(!("localStorage" in globalThis), "the helper's V8 has a localStorage");
  await foreignHosts(api);
  say("other hosts refused (fetch and WebSocket)");
  if (signIn !== null) {
    await signInChecks(g.tgHelperSession, signIn, api, fetch, check);
    say("signed in through the helper: a wrong password refused, the password alone in and out, the owner through two-factor");
  }

  const a = await device(dir, shelf, "a");
  await until(() => a.opened > 0, WAIT_MS, "device A's socket did not open");
  const b = await device(dir, shelf, "b");
  await until(() => b.opened > 0, WAIT_MS, "device B's socket did not open");
  await until(() => settled(a) && settled(b), WAIT_MS, "the two devices did not settle after their sockets opened");
  await K.sleep(PAUSE_MS);
  await until(() => settled(a) && settled(b), WAIT_MS, "the two devices did not settle");
  say("sockets open: A asked " + a.counts.ticket + " ticket(s), B " + b.counts.ticket);

  const bReads = b.counts.log + b.counts.rows;
  const aCommits = a.counts.commit;
  const id = newId();
  const made = await a.engine.mutate("note.create", { id, title: TITLE, folderId: null, content: FIRST });
  check(made.status === "applied", "note.create on A was " + made.status);
  const saved = await a.engine.saveText("note", id, "body", TYPED2);
  check(saved?.status === "applied", "saveText on A was " + (saved?.status ?? "not held"));
  await until(() => a.engine.owed().length === 0 && a.counts.commit > aCommits, WAIT_MS, "device A did not send its note");
  await until(async () => (await b.engine.text("note", id, "body")) === TYPED2, WAIT_MS, "device B did not take in A's note");
  const title = (await b.engine.row("note", id))?.values["title"];
  check(title === TITLE, "B's note is titled " + JSON.stringify(title));
  check(b.counts.log + b.counts.rows === bReads, "B read the log or the listing for A's note: it did not come by the socket");
  say("A sent " + (a.counts.commit - aCommits) + " request(s); B took the note in from the socket");

  const aReads = a.counts.log + a.counts.rows;
  const bCommits = b.counts.commit;
  const typed = await b.engine.saveText("note", id, "body", ON_B);
  check(typed?.status === "applied", "saveText on B was " + (typed?.status ?? "not held"));
  await until(() => b.engine.owed().length === 0 && b.counts.commit > bCommits, WAIT_MS, "device B did not send its words");
  await until(async () => (await a.engine.text("note", id, "body")) === ON_B, WAIT_MS, "device A did not take in B's words");
  check(a.counts.log + a.counts.rows === aReads, "A read the log or the listing for B's words: they did not come by the socket");
  say("B's words reached A from the socket");

  const c = await device(dir, shelf, "c");
  await until(async () => (await c.engine.text("note", id, "body")) === ON_B, WAIT_MS, "device C did not read the note from the service");
  check(c.counts.rows > 0, "device C did not read the listing");
  await until(() => c.opened > 0, WAIT_MS, "device C's socket did not open");
  say("a fresh device read the note whole (" + c.counts.rows + " listing page(s), " + c.counts.rowsWhole + " text read(s))");

  for (const d of [a, b, c]) {
    check(d.engine.refused().length === 0, "device " + upper(d) + " holds " + d.engine.refused().length + " refused change(s)");
    check(d.gone.length === 0, "device " + upper(d) + " lost the shelf (" + d.gone.join(", ") + ")");
    const status = d.leader.status();
    check(!status.held && !status.retrying, "device " + upper(d) + "'s leader is " + (status.held ? "held" : "retrying"));
  }
  for (const d of [a, b, c]) {
    await d.leader.stop();
    const owed = d.engine.owed().length;
    check(owed === 0, "device " + upper(d) + " still owes " + owed + " change(s)");
    d.disk.close();
  }
  if (signIn !== null) {
    await signOutChecks(g.tgHelperSession, api, shelf, newId(), fetch, check);
    say("signed out: the server's 200, and the next request refused");
  }
  return "three devices over SQLite synced one note through the service, by its socket and its listing" + (signIn !== null ? ", signed in and out by the helper" : "");
}

const sentence = await main();
say(sentence);
core.ops.op_helper_selftest_sync_passed(sentence);

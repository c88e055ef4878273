// The offline self-test: the device engine with the notes application over one SQLite replica
// in the run's folder. A note is made and typed over; the changes stay unsent, the file is
// closed, its owed changes are read without an engine, and a second engine on the reopened file
// shows the same device, the same queue, the words and the title. The service is never asked.
import type { Pend } from "../../shared/src/engine/disk/contract";
import { DeviceEngine } from "../../shared/src/engine/device";
import type { Transport } from "../../shared/src/engine/device/transport";
import { newId } from "../../shared/src/ids";
import { notesApp } from "../../shared/src/notesApp/app";
import { utf8Bytes } from "../../shared/src/utf8";
import { helperSqlite } from "../lib/engine/sqlite/helperSqlite";
import type { OpenSqliteDisk } from "../lib/engine/sqlite/openDisk";
import { SqliteDisk } from "../lib/engine/sqlite/sqliteDisk";
import { helperCore } from "./core";
import { kit, type Kit } from "./selftestKit";

interface CallerOps {
  op_helper_selftest_dir(): string;
  op_helper_selftest_passed(sentence: string): void;
}

const TITLE = "Helper self-test";
const FIRST = "First words: caf\xE9, \u65E5\u672C\u8A9E, \u{1F642}.\n";
const TYPED2 = "Typed over, unsent: na\xEFve, \u0395\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC, \u{1F9ED} and a tab\tend.\r\nSecond line.\n";

const K: Kit = kit("helper selftest");
const say: Kit["say"] = K.say;
const check: Kit["check"] = K.check;
const fail: Kit["fail"] = K.fail;
const ops = helperCore<CallerOps>().ops;

/** The engine's transport for a run with no service: every ask is noted and refused. */
function noNetwork(asked: string[]): Transport {
  const refuse = (name: string) => (): Promise<never> => {
    asked.push(name);
    return Promise.reject(new Error("helper selftest: the engine asked the service (" + name + "); the self-test has none"));
  };
  return { commit: refuse("commit"), log: refuse("log"), rows: refuse("rows") };
}

function checkDurable(disk: OpenSqliteDisk): void {
  const s = disk.durableSettings();
  check(s.journal_mode === "wal", "journal_mode is " + String(s.journal_mode) + ", not wal");
  check(s.synchronous === 2, "synchronous is " + String(s.synchronous) + ", not 2 (FULL)");
  check(s.fullfsync === 1, "fullfsync is " + String(s.fullfsync) + ", not 1");
  check(s.checkpoint_fullfsync === 1, "checkpoint_fullfsync is " + String(s.checkpoint_fullfsync) + ", not 1");
}

const summary = (list: readonly Pend[]): string => list.map((p) => p.k + ":" + p.name + ":" + p.state).join(", ");
const byMid = (list: readonly Pend[]): string => list.map((p) => p.mid + ":" + p.name).join(", ");

async function main(): Promise<string> {
  const dir = ops.op_helper_selftest_dir();
  const replica = dir + "/replica.db";
  const host = helperSqlite();
  if (host.exists(replica)) fail(replica + " is there already; the self-test starts from no file");
  const asked: string[] = [];
  const transport = noNetwork(asked);

  const firstDisk = SqliteDisk.open(host, replica);
  checkDurable(firstDisk);
  const first = await DeviceEngine.boot(firstDisk, notesApp, transport);
  const id = newId();
  const made = await first.mutate("note.create", { id, title: TITLE, folderId: null, content: FIRST });
  if (made.status !== "applied") fail("note.create was " + made.status + ("reason" in made ? " (" + made.reason + ")" : ""));
  const saved = await first.saveText("note", id, "body", TYPED2);
  if (saved === undefined) fail("saveText was not held");
  if (saved.status !== "applied") fail("saveText was " + saved.status);
  const unsent = first.pending().filter((p) => p.state === "unsent");
  check(unsent.length >= 1, "nothing unsent after two changes (" + summary(first.pending()) + ")");
  check((await first.text("note", id, "body")) === TYPED2, "the first engine does not show the typed words");
  const device = first.device;
  firstDisk.close();
  say("first life: " + unsent.length + " unsent (" + summary(unsent) + "), disk closed");

  const owed = await SqliteDisk.owing(host, replica);
  check(owed.pending.length === unsent.length, "the file owes " + owed.pending.length + " changes, the engine left " + unsent.length);
  const same = owed.pending.every((p, i) => p.mid === unsent[i]?.mid && p.state === "unsent");
  check(same, "the file owes other changes: " + summary(owed.pending) + " against " + summary(unsent));
  check(owed.refused.length === 0, "the file holds " + owed.refused.length + " refused changes");

  const secondDisk = SqliteDisk.open(host, replica);
  checkDurable(secondDisk);
  const second = await DeviceEngine.boot(secondDisk, notesApp, transport);
  check(second.device === device, "the device's id did not come back");
  const after = second.pending().filter((p) => p.state === "unsent");
  check(byMid(after) === byMid(unsent), "after the reopen the unsent changes are " + byMid(after) + ", before " + byMid(unsent));
  const words = await second.text("note", id, "body");
  check(words === TYPED2, "after the reopen the note's words are " + JSON.stringify(words));
  const title = (await second.row("note", id))?.values["title"];
  check(title === TITLE, "after the reopen the note's title is " + JSON.stringify(title));
  check(second.refused().length === 0, "after the reopen " + second.refused().length + " changes are refused");
  secondDisk.close();
  check(asked.length === 0, "the service was asked: " + asked.join(", "));
  return after.length + " unsent change(s) and " + utf8Bytes(TYPED2) + " bytes of words came back over SQLite";
}

const sentence = await main();
say(sentence);
ops.op_helper_selftest_passed(sentence);

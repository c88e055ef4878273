// A writer for the engine's kill test: boots the device engine with the test app over the SQLite
// disk on TEST_FILE and makes gestures, saves and groups without end, telling the test of each
// step through an operation that writes straight to the pipe: what it tries before it runs, and
// what was answered once it was. A line is one JSON list. TEST_ROUND keeps each round's words and
// sittings apart. Bundled by esbuild into native/tests' disk_writer; the constants come from it.
import { DeviceEngine } from "../../../shared/src/engine/device";
import { testApp } from "../../../shared/src/engine/testApp.test-support";
import { helperSqlite } from "../../../src/lib/engine/sqlite/helperSqlite";
import { SqliteDisk } from "../../../src/lib/engine/sqlite/sqliteDisk";

declare const TEST_FILE: string;
declare const TEST_ROUND: number;
const raw = (line: string): void =>
  (globalThis as unknown as { __tgHelper: { core: { ops: { op_test_tell(l: string): void } } } }).__tgHelper.core.ops.op_test_tell(line);
const tell = (line: unknown[]): void => raw(JSON.stringify(line));

const NOTES = ["a", "b", "c", "d"];
const none = (): Promise<never> => Promise.reject(new Error("engine kill writer: no service"));
const engine = await DeviceEngine.boot(SqliteDisk.open(helperSqlite(), TEST_FILE), testApp, { commit: none, log: none, rows: none });
for (const id of NOTES) {
  if ((await engine.row("note", id)) === undefined) await engine.mutate("create", { id, texts: { body: "" } });
}
tell(["open"]);

// A small generator of its own: the same round makes the same steps.
let seed = (TEST_ROUND * 2_654_435_761) >>> 0 || 1;
const random = (n: number): number => {
  seed ^= seed << 13;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  seed >>>= 0;
  return seed % n;
};

for (let i = 0; ; i++) {
  const id = NOTES[random(NOTES.length)] as string;
  const pick = random(10);
  if (pick < 5) {
    const words = `${id} round ${TEST_ROUND} save ${i}\nüñí ${"x".repeat(random(40))}`;
    const sitting = `r${TEST_ROUND}-${id}-${Math.floor(i / 6)}`;
    tell(["try", id, words]);
    const out = await engine.saveText("note", id, "body", words, { sitting });
    tell(out?.status === "applied" ? ["s", id, out.mid, words] : ["u", out?.status ?? "none"]);
  } else if (pick < 8) {
    const out = await engine.mutate("set", { id, values: { n: i } });
    tell(out.status === "applied" ? ["g", out.mid] : ["u", out.status]);
  } else if (pick < 9) {
    const out = await engine.mutate("do", { id, steps: [{ op: "refuse", reason: "nope" }] });
    tell(out.status === "refused" ? ["r", out.mid] : ["u", out.status]);
  } else {
    const other = NOTES[(NOTES.indexOf(id) + 1) % NOTES.length] as string;
    const words = `${other} round ${TEST_ROUND} group ${i}`;
    tell(["try", other, words]);
    const out = await engine.mutateGroup([
      { name: "set", args: { id, values: { m: i } } },
      { text: { kind: "note", id: other, field: "body", words } },
    ]);
    if (out.status === "applied") tell(["G", out.members.map((m) => (m.status === "applied" ? m.mid : "")), other, words]);
    else tell(["u", out.status]);
  }
  // The test kills the writer only once a step was answered.
  if (i === 0) raw("w answered");
}

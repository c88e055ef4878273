// The notes app behind the double, end to end over HTTP: two devices that run each change at
// the press over their own replica, send it through the account transport, read the log back,
// and end byte-identical with the double.

import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { afterAll, beforeAll, beforeEach, describe, expect, test } from "vitest";
import { applyEntry } from "../../shared/src/engine/apply";
import { MemorySource } from "../../shared/src/engine/memorySource.test-support";
import type { Entry, JsonMap, Mutation } from "../../shared/src/engine/model";
import { runMutations, type Actor } from "../../shared/src/engine/run";
import { hashText } from "../../shared/src/hash";
import { relationLinksForIds } from "../../shared/src/library/relations";
import { NOTES_KINDS } from "../../shared/src/notesApp/kinds";
import { checkedFixtureApp, folderRow, mutation, noteRow } from "../../shared/src/notesApp/notesShelf.test-support";
import { recordOf } from "../../shared/src/records";
import { setSessionKeeper, STAMP_KEY, TOKEN_KEY, type Keeper } from "../../src/lib/sessionAuth";
import { accountTransport } from "../../src/lib/engine/transport/accountTransport";
import { bundleServiceDouble } from "./bundle";
import { startServiceDouble, type ServiceDouble } from "./serviceDouble";

const SHELF = "0ABCDEFGHJKMN";
// One clock for the door and the presses, so a fresh save pressed and landed gives one entry.
const NOW = 1_800_000_000_000;
const T = "0000000000000000000000T001";
const P = "0000000000000000000000P001";
const TASKS = JSON.stringify({ properties: { "p-proj-01": { type: "relation", relation: { libraryId: "PL", mirrorKey: "p-task-01", multi: true } } } });
const PROJECTS = JSON.stringify({ properties: { "p-task-01": { type: "relation", relation: { libraryId: "TL", mirrorKey: "p-proj-01", multi: true } } } });

let double: ServiceDouble;
const kept = new Map<string, string>();
const keeper: Keeper = { get: (k) => kept.get(k) ?? null, set: (k, v) => void kept.set(k, v), clear: (k) => void kept.delete(k) };

beforeAll(async () => {
  // The fixture mutator lays the shelf's first rows: the notes app has no create mutators yet.
  double = await startServiceDouble({
    port: 0,
    app: checkedFixtureApp,
    sessions: { T1: "u1", T3: "u3" },
    shelves: [{ id: SHELF, members: { u1: "owner", u3: "reader" }, grants: { u3: { "": "content", G: "none" } } }],
  });
  double.ctl.setClock({ now: NOW });
  setSessionKeeper(keeper, true);
  (globalThis as { __TG_HELPER_ENV__?: unknown }).__TG_HELPER_ENV__ = { VITE_API_URL: double.api, VITE_WS_URL: double.ws };
  kept.set(STAMP_KEY, "s0");
  kept.set(TOKEN_KEY, "T1");
  const seed = new Device("seed", { uid: "u1", role: "owner" }, "T1");
  await seed.send([
    mutation("test.put", {
      rows: [
        folderRow("F"),
        folderRow("G"),
        folderRow("TL", { library: TASKS }),
        folderRow("PL", { library: PROJECTS }),
        noteRow({ id: "n1", body: "first paragraph\n\nsecond paragraph\n", folderId: "F" }),
        noteRow({ id: "n2", body: "one line\n", folderId: "F" }),
        noteRow({ id: "g1", body: "hidden\n", folderId: "G" }),
        noteRow({ id: T, folderId: "TL", libraryId: "TL" }),
        noteRow({ id: P, folderId: "PL", libraryId: "PL" }),
      ],
    }),
  ]);
});
afterAll(async () => {
  await double.close();
  delete (globalThis as { __TG_HELPER_ENV__?: unknown }).__TG_HELPER_ENV__;
});

/** A test device: a replica of the shelf, the press run over it, and the account transport. */
class Device {
  readonly replica = new MemorySource(NOTES_KINDS);
  seq = 0;
  n = 0;
  private readonly transport;

  constructor(
    readonly id: string,
    readonly actor: Actor,
    readonly token: string,
  ) {
    this.transport = accountTransport(SHELF, () => id);
  }

  async press(mutations: Mutation[]): Promise<Entry[]> {
    const answer = await runMutations(checkedFixtureApp, this.replica, { device: this.id, mutations }, this.actor, this.seq, NOW, undefined, true);
    return answer.entries;
  }

  async send(mutations: Mutation[]): Promise<{ status: number; body: Record<string, unknown> }> {
    kept.set(TOKEN_KEY, this.token);
    // A request answered with a request error did not land: its number is sent again.
    const answer = await this.transport.commit(JSON.stringify({ device: this.id, n: this.n + 1, mutations }));
    if (answer.status === 200) this.n++;
    return answer;
  }

  async drain(): Promise<void> {
    kept.set(TOKEN_KEY, this.token);
    for (;;) {
      const answer = await this.transport.log(this.seq);
      const entries = (answer.body.entries ?? []) as Entry[];
      for (const entry of entries) {
        applyEntry(this.replica, entry, NOTES_KINDS);
        this.seq = entry.seq;
      }
      if (entries.length === 0 || this.seq >= (answer.body.seq as number)) return;
    }
  }

  rev(kind: string, id: string): number {
    return recordOf(this.replica.row(kind, id) as never).rev;
  }

  body(id: string): string {
    return this.replica.text("note", id, "body") ?? "";
  }
}

const save = (device: Device, id: string, whole: string, extra: JsonMap = {}): Mutation => {
  const rev = device.rev("note", id);
  const words = device.body(id);
  return mutation("$text", { kind: "note", field: "body", id, baseRev: rev, change: { base: { rev: device.replica.row("note", id)?.texts["body"]?.rev, hash: hashText(words) }, whole }, ...extra });
};

function doubleRows(): string {
  return double.ctl.log({ shelf: SHELF }).rows;
}

describe("notes app over the double", () => {
  const a = new Device("devA", { uid: "u1", role: "owner" }, "T1");
  const b = new Device("devB", { uid: "u1", role: "owner" }, "T1");
  beforeEach(async () => {
    await a.drain();
    await b.drain();
  });

  test("edits of different paragraphs merge; the press shows what the door lands for a fresh save", async () => {
    const mineA = save(a, "n1", "FIRST paragraph\n\nsecond paragraph\n");
    const mineB = save(b, "n1", "first paragraph\n\nSECOND paragraph\n");
    const pressed = await a.press([mineA]);
    const sentA = await a.send([mineA]);
    expect(sentA.status).toBe(200);
    expect(pressed[0]?.touched).toEqual(double.ctl.log({ shelf: SHELF }).entries.at(-1)?.touched);
    const sentB = await b.send([mineB]);
    expect(sentB.status).toBe(200);
    await a.drain();
    await b.drain();
    expect(a.body("n1")).toBe("FIRST paragraph\n\nSECOND paragraph\n");
    const last = double.ctl.log({ shelf: SHELF }).entries.at(-1);
    expect(last?.annotations?.["merged"]).toBeDefined();
    expect(last?.annotations?.["conflict"]).toBeUndefined();
  });

  test("edits of one line land with a conflict", async () => {
    await a.send([save(a, "n2", "line of A\n")]);
    await b.send([save(b, "n2", "line of B\n")]);
    const last = double.ctl.log({ shelf: SHELF }).entries.at(-1);
    expect(last?.annotations?.["conflict"]).toMatchObject({ id: "n2" });
  });

  test("a property riding on a save across a two-way relation reaches the related note", async () => {
    await a.send([save(a, T, "task\n", { sets: { "p-proj-01": relationLinksForIds([P]) } })]);
    await b.drain();
    expect((b.replica.row("note", P)?.values["properties"] as JsonMap)["p-task-01"]).toEqual(relationLinksForIds([T]));
  });

  test("a reader's save into an ungranted folder is refused no_grant at the press and when sent", async () => {
    const reader = new Device("devR", { uid: "u3", role: "reader", grants: { "": "content", G: "none" } }, "T3");
    await reader.drain();
    const moving = save(reader, "n2", reader.body("n2") + "more\n", { folderId: "G" });
    expect((await reader.press([moving]))[0]?.refused).toBe("no_grant");
    const sent = await reader.send([moving]);
    expect(sent.status).toBe(200);
    expect(double.ctl.log({ shelf: SHELF }).entries.at(-1)?.refused).toBe("no_grant");
  });

  test("a 409 needs_base answered with the base row lands", async () => {
    const base = recordOf(a.replica.row("note", "n1") as never, NOTES_KINDS.note);
    const words = a.body("n1");
    await b.send([save(b, "n1", words + "from B\n")]);
    // A rev at which the note never stood, with a title riding: no one can give the base.
    const never = double.ctl.log({ shelf: SHELF }).entries.find((e) => e.seq > 1 && !e.touched.some((t) => t.id === "n1"))?.seq as number;
    const stale = mutation("$text", { kind: "note", field: "body", id: "n1", baseRev: never, title: "Renamed", change: { base: { text: words, hash: hashText(words) }, whole: words + "from A\n" } });
    const asked = await a.send([stale]);
    expect([asked.status, asked.body.code]).toEqual([409, "needs_base"]);
    const answered = await a.send([{ ...stale, args: { ...stale.args, row: { ...base, rev: never } } }]);
    expect(answered.status).toBe(200);
    await a.drain();
    await b.drain();
    expect(a.body("n1")).toContain("from A");
    expect(a.body("n1")).toContain("from B");
    expect(a.replica.row("note", "n1")?.values["title"]).toBe("Renamed");
  });

  test("both replicas end byte-identical with the double", async () => {
    await a.drain();
    await b.drain();
    expect(a.replica.plainCopy().dump()).toBe(doubleRows());
    expect(b.replica.plainCopy().dump()).toBe(doubleRows());
  });
});

test("the process form runs the notes app with readers' grants and landed files", async () => {
  const bundle = await bundleServiceDouble();
  const child = spawn(process.execPath, [bundle, "--port", "0", "--app", "notes", "--session", "S=u9", "--session", "R=u8", "--shelf", `${SHELF}:u9:owner`, "--shelf", `${SHELF}:u8:reader`, "--grant", `${SHELF}:u8:root=content`], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  try {
    const line = await new Promise<string>((resolve) => createInterface({ input: child.stdout }).once("line", resolve));
    const origins = JSON.parse(line) as { api: string; control: string; token: string };
    const commit = async (token: string, mutations: Mutation[]): Promise<{ status: number; body: { entries?: Entry[]; code?: string } }> => {
      const res = await fetch(origins.api + "/api/shelf/commit", {
        method: "POST",
        headers: { authorization: "Bearer " + token, "x-shelf-id": SHELF, "content-type": "application/json" },
        body: JSON.stringify({ device: "dp" + token, n: 1, mutations }),
      });
      return { status: res.status, body: (await res.json()) as { entries?: Entry[]; code?: string } };
    };
    // A body change of a note that never existed is bad_args before any grant is looked at.
    const ghost = mutation("$text", { kind: "note", field: "body", id: "ghost", baseRev: 0, change: { base: { rev: 0, hash: hashText("") }, whole: "x" } });
    const got = await commit("R", [ghost]);
    expect(got.status).toBe(200);
    expect(got.body.entries?.[0]?.refused).toBe("bad_args");
    const ctl = (name: string, body: unknown) => fetch(origins.control + "/" + name, { method: "POST", headers: { authorization: `Bearer ${origins.token}` }, body: JSON.stringify(body) });
    expect((await ctl("landBlob", { shelf: SHELF, sha256: "a".repeat(64) })).status).toBe(200);
    expect((await ctl("setMember", { shelf: SHELF, uid: "u8", role: "reader", grants: { "": "none" } })).status).toBe(200);
  } finally {
    const exited = new Promise<number | null>((resolve) => child.once("exit", resolve));
    child.stdin.end();
    await exited;
  }
}, 30_000);

// The notes app through the double as a process, over HTTP: devices that send real changes,
// read the log back into replicas of their own, and end byte-identical with the double. Bulk
// changes and burials, and two devices' record changes racing each other.

import { spawn, type ChildProcessByStdio } from "node:child_process";
import type { Readable, Writable } from "node:stream";
import { createInterface } from "node:readline";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { applyEntry } from "../../shared/src/engine/apply";
import { MemorySource } from "../../shared/src/engine/memorySource.test-support";
import type { Entry, JsonMap, Mutation } from "../../shared/src/engine/model";
import { NOTES_KINDS } from "../../shared/src/notesApp/kinds";
import { recordOf } from "../../shared/src/records";
import { bundleServiceDouble } from "./bundle";

const SHELF = "0ABCDEFGHJKMN";
let child: ChildProcessByStdio<Writable, Readable, null>;
let origins: { api: string; control: string; token: string };
let counter = 0;

const m = (name: string, args: JsonMap): Mutation => ({ id: "01J" + String(++counter).padStart(10, "0") + "AAAAAAAAAAAAA", name, args });

async function control(name: string, body: unknown): Promise<Record<string, unknown>> {
  const res = await fetch(origins.control + "/" + name, { method: "POST", headers: { authorization: `Bearer ${origins.token}` }, body: JSON.stringify(body) });
  expect(res.status).toBe(200);
  return (await res.json()) as Record<string, unknown>;
}

/** A device of the test: its own replica, fed only by the log it reads back. */
class Device {
  readonly replica = new MemorySource(NOTES_KINDS);
  seq = 0;
  private n = 0;

  constructor(
    readonly id: string,
    private readonly token: string,
  ) {}

  private headers(): Record<string, string> {
    return { authorization: "Bearer " + this.token, "x-shelf-id": SHELF, "content-type": "application/json" };
  }

  async send(...mutations: Mutation[]): Promise<Entry[]> {
    const res = await fetch(origins.api + "/api/shelf/commit", { method: "POST", headers: this.headers(), body: JSON.stringify({ device: this.id, n: this.n + 1, mutations }) });
    expect(res.status).toBe(200);
    this.n++;
    const seqs = ((await res.json()) as { entries: { seq: number }[] }).entries.map((e) => e.seq);
    await this.drain();
    return this.entries().filter((e) => seqs.includes(e.seq));
  }

  private log: Entry[] = [];
  entries(): Entry[] {
    return this.log;
  }

  async drain(): Promise<void> {
    for (;;) {
      const res = await fetch(origins.api + "/api/shelf/entries?after=" + this.seq, { headers: this.headers() });
      const body = (await res.json()) as { entries: Entry[]; seq: number };
      for (const entry of body.entries) {
        applyEntry(this.replica, entry, NOTES_KINDS);
        this.log.push(entry);
        this.seq = entry.seq;
      }
      if (body.entries.length === 0 || this.seq >= body.seq) return;
    }
  }

  rev(kind: string, id: string): number {
    return recordOf(this.replica.row(kind, id) as never).rev;
  }

  values(kind: string, id: string): JsonMap {
    return this.replica.row(kind, id)?.values ?? {};
  }
}

async function doubleRows(): Promise<string> {
  return (await control("log", { shelf: SHELF }))["rows"] as string;
}

beforeAll(async () => {
  const bundle = await bundleServiceDouble();
  child = spawn(process.execPath, [bundle, "--port", "0", "--app", "notes", "--session", "A=u1", "--session", "B=u1", "--session", "R=u3", "--shelf", `${SHELF}:u1:owner`, "--shelf", `${SHELF}:u3:reader`, "--grant", `${SHELF}:u3:root=content`, "--grant", `${SHELF}:u3:H=none`], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const line = await new Promise<string>((resolve) => createInterface({ input: child.stdout }).once("line", resolve));
  origins = JSON.parse(line) as typeof origins;
}, 60_000);

afterAll(async () => {
  const exited = new Promise<number | null>((resolve) => child.once("exit", resolve));
  child.stdin.end();
  await exited;
});

describe("bulk changes and burials through the double", () => {
  const a = new Device("devA", "A");
  const reader = new Device("devR", "R");

  test("a folder of 1,200 notes trashed and deleted for good is buried in three pages and a closing pass; the replica equals the double, the root's tombstone last", async () => {
    await a.send(m("folder.create", { id: "R", name: "Branch" }));
    for (let start = 0; start < 1_200; start += 200) {
      const creates = Array.from({ length: 200 }, (_, i) => m("note.create", { id: "n" + (start + i), title: "Note " + (start + i), folderId: "R", content: "words" }));
      const entries = await a.send(...creates);
      expect(entries.every((e) => e.refused === undefined)).toBe(true);
    }
    await a.send(m("bulk.trash", { folders: ["R"] }));
    const [decided] = await a.send(m("bulk.delete", { folders: ["R"], rootRev: a.rev("folder", "R") }));
    expect(decided?.refused).toBeUndefined();
    await control("buryNow", { shelf: SHELF });
    await a.drain();
    const burials = a.entries().filter((e) => e.device === "BURY");
    expect(burials.map((e) => e.annotations?.["through"] ?? "closing")).toEqual([500, 500, 200, "closing"]);
    const last = burials.at(-1) as Entry;
    expect(last.touched.filter((t) => t.kind === "folder").map((t) => t.id)).toEqual(["R"]);
    expect(a.values("folder", "R")).toMatchObject({ deleted: true, lastName: "Branch" });
    expect(a.replica.plainCopy().dump()).toBe(await doubleRows());
  }, 120_000);

  test("a move of 10 rows with 2 denied to a reader lands 8 and names 2 no_grant on both replicas", async () => {
    await a.send(m("folder.create", { id: "D", name: "Dest" }), m("folder.create", { id: "H", name: "Hidden" }));
    const ten = Array.from({ length: 10 }, (_, i) => "mv" + i);
    await a.send(...ten.map((id, i) => m("note.create", { id, title: id, folderId: i < 2 ? "H" : null })));
    await reader.drain();
    const [moved] = await reader.send(m("bulk.move", { items: { notes: ten }, destination: "D" }));
    await a.drain();
    for (const device of [a, reader]) {
      const entry = device.entries().find((e) => e.seq === moved?.seq);
      expect(entry?.partial).toEqual({ no_grant: [{ kind: "note", id: "mv0" }, { kind: "note", id: "mv1" }] });
      expect(ten.filter((id) => device.values("note", id)["folderId"] === "D").length).toBe(8);
    }
    expect(reader.replica.plainCopy().dump()).toBe(await doubleRows());
  }, 60_000);
});

describe("two devices' record changes through the double", () => {
  const a = new Device("devA2", "A");
  const b = new Device("devB2", "B");
  const sha = (c: string): string => c.repeat(64);

  test("renames, a rename against a move, bytes on both from one base, two columns at once, and an Undo after the other's rename", async () => {
    await a.drain();
    await control("landBlob", { shelf: SHELF, sha256: sha("a") });
    await a.send(
      m("folder.create", { id: "W", name: "Work" }),
      m("folder.create", { id: "LB", name: "Tasks", library: JSON.stringify({ properties: {} }) }),
      m("note.create", { id: "r1", title: "Plan" }),
      m("note.create", { id: "r2", title: "Draft" }),
      m("file.create", { id: "f1", title: "photo.jpg", sha256: sha("a"), size: 3, ext: "jpg" }),
    );
    await b.drain();

    // Both rename r1 from the same base: the later lands its title and the fight is recorded.
    const base1 = a.rev("note", "r1");
    await a.send(m("note.rename", { id: "r1", title: "Plan A", baseRev: base1 }));
    const [fought] = await b.send(m("note.rename", { id: "r1", title: "Plan B", baseRev: base1 }));
    expect(fought?.touched.find((t) => t.id === "r1")?.fought).toHaveProperty("title");

    // A rename against a move from the same base: both stand, the file name unfought.
    const base2 = a.rev("note", "r2");
    await a.send(m("note.rename", { id: "r2", title: "Final", baseRev: base2 }));
    const [moved] = await b.send(m("note.move", { id: "r2", folderId: "W", baseRev: base2 }));
    expect(moved?.touched.find((t) => t.id === "r2")?.fought).toBeUndefined();
    expect(b.values("note", "r2")).toMatchObject({ title: "Final", folderId: "W", fileName: "Final" });

    // New bytes on both from one base: the second keeps the first's as a conflicted copy.
    await control("landBlob", { shelf: SHELF, sha256: sha("b") });
    await control("landBlob", { shelf: SHELF, sha256: sha("c") });
    const fileRev = a.rev("file", "f1");
    await a.send(m("file.setBytes", { id: "f1", sha256: sha("b"), size: 4, baseSha256: sha("a"), baseRev: fileRev, device: "Laptop" }));
    await b.send(m("file.setBytes", { id: "f1", sha256: sha("c"), size: 5, baseSha256: sha("a"), baseRev: fileRev, device: "Desk" }));
    await a.drain();
    for (const device of [a, b]) {
      const copies = [...device.replica.all("file")].filter((row) => String(row.values["title"]).includes("conflicted copy"));
      expect(copies.map((row) => row.values["sha256"])).toEqual([sha("b")]);
    }

    // Two columns added to one library at once: both stand, the second annotated merged.
    const libRev = a.rev("folder", "LB");
    const withColumn = (key: string, name: string): string => JSON.stringify({ properties: { [key]: { type: "text", name } } });
    await a.send(m("folder.update", { id: "LB", library: withColumn("p-one-01", "One"), baseRev: libRev }));
    const [merged] = await b.send(m("folder.update", { id: "LB", library: withColumn("p-two-01", "Two"), baseRev: libRev }));
    expect(merged?.annotations?.["merged"]).toBeDefined();
    const definition = JSON.parse(String(b.values("folder", "LB")["library"])) as { properties: JsonMap };
    expect(Object.keys(definition.properties).sort()).toEqual(["p-one-01", "p-two-01"]);

    // An Undo of A's rename after B renamed again is refused: the title is no longer what A left.
    await a.drain();
    await b.send(m("note.rename", { id: "r2", title: "Final 2" }));
    const [undo] = await a.send(m("note.rename", { id: "r2", title: "Draft", workspaceGuard: { fields: [{ path: ["title"], value: "Final" }] } }));
    expect(undo?.refused).toBe("workspace_changed");

    await a.drain();
    await b.drain();
    const rows = await doubleRows();
    expect(a.replica.plainCopy().dump()).toBe(rows);
    expect(b.replica.plainCopy().dump()).toBe(rows);
  }, 60_000);
});

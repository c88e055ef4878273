// Random work on both sides with passes, busy scans and crashes between: app edits, renames,
// trashings and new notes; programs appending lines, renaming, removing and adding files, also
// racing the pass's own replacing or removing of a file. Every
// line is unique, so after things go quiet each can be looked for: it is in its note, in words
// the pass kept (a version or Rescued), or still on disk, and never in two notes. The folder then
// shows exactly the layout, and the passes are idle within three.

import * as fs from "node:fs";
import * as path from "node:path";
import fc from "fast-check";
import { describe, expect, test } from "vitest";
import { layoutOf, noteFileText, type Rec } from "./layout";
import { MirrorRig } from "./mirrorRig.test-support";

type Op =
  | { kind: "appAppend"; pick: number }
  | { kind: "appCreate" }
  | { kind: "appRename"; pick: number }
  | { kind: "appTrash"; pick: number }
  | { kind: "diskAppend"; pick: number }
  | { kind: "diskCreate" }
  | { kind: "diskRename"; pick: number }
  | { kind: "diskRemove"; pick: number }
  | { kind: "diskRace" }
  | { kind: "pass" }
  | { kind: "busy" }
  | { kind: "crash"; side: "shell" | "app"; at: number; when: "before" | "after" };

const pick = fc.nat(50);
const opArb: fc.Arbitrary<Op> = fc.oneof(
  fc.record({ kind: fc.constant("appAppend" as const), pick }),
  fc.constant({ kind: "appCreate" as const }),
  fc.record({ kind: fc.constant("appRename" as const), pick }),
  fc.record({ kind: fc.constant("appTrash" as const), pick }),
  fc.record({ kind: fc.constant("diskAppend" as const), pick }),
  fc.constant({ kind: "diskCreate" as const }),
  fc.record({ kind: fc.constant("diskRename" as const), pick }),
  fc.record({ kind: fc.constant("diskRemove" as const), pick }),
  fc.constant({ kind: "diskRace" as const }),
  fc.constant({ kind: "pass" as const }),
  fc.constant({ kind: "pass" as const }),
  fc.constant({ kind: "busy" as const }),
  fc.record({ kind: fc.constant("crash" as const), side: fc.constantFrom("shell" as const, "app" as const), at: fc.integer({ min: 1, max: 12 }), when: fc.constantFrom("before" as const, "after" as const) }),
);

async function run(ops: readonly Op[]): Promise<void> {
  const rig = await MirrorRig.open();
  let line = 0;
  const lines: string[] = [];
  const fresh = (): string => {
    const l = "L" + ++line;
    lines.push(l);
    return l + "\n";
  };
  try {
    for (let i = 0; i < 3; i++) {
      const id = rig.newId();
      await rig.commit([{ name: "note.create", args: { id, title: "N" + i, folderId: null, content: fresh() } }]);
    }
    expect((await rig.settle()).status).toBe("idle");
    const liveNotes = (): Record<string, unknown>[] => rig.live("note").filter((n) => n.trashed !== true);
    const mdFiles = (): string[] => rig.ls().filter((p) => p.endsWith(".md") && !p.startsWith(".trash/"));
    let names = 0;
    for (const op of ops) {
      switch (op.kind) {
        case "appAppend": {
          const n = liveNotes()[op.pick % Math.max(1, liveNotes().length)];
          if (n === undefined) break;
          const body = (await rig.body(String(n.id))) ?? "";
          await rig.commit([{ name: "note.edit", args: { id: String(n.id), content: body + fresh() } }]);
          break;
        }
        case "appCreate":
          await rig.commit([{ name: "note.create", args: { id: rig.newId(), title: "App " + ++names, folderId: null, content: fresh() } }]);
          break;
        case "appRename": {
          const n = liveNotes()[op.pick % Math.max(1, liveNotes().length)];
          if (n !== undefined) await rig.commit([{ name: "note.rename", args: { id: String(n.id), title: "Renamed " + ++names } }]);
          break;
        }
        case "appTrash": {
          const n = liveNotes()[op.pick % Math.max(1, liveNotes().length)];
          if (n !== undefined) await rig.commit([{ name: "bulk.trash", args: { items: { notes: [String(n.id)] } } }]);
          break;
        }
        case "diskAppend": {
          const f = mdFiles()[op.pick % Math.max(1, mdFiles().length)];
          if (f !== undefined) fs.appendFileSync(rig.p(f), fresh());
          break;
        }
        case "diskCreate":
          rig.write("Disk " + ++names + ".md", fresh());
          break;
        case "diskRename": {
          const f = mdFiles()[op.pick % Math.max(1, mdFiles().length)];
          if (f !== undefined) fs.renameSync(rig.p(f), rig.p(path.join(path.dirname(f), "Moved " + ++names + ".md")));
          break;
        }
        case "diskRemove": {
          const f = mdFiles()[op.pick % Math.max(1, mdFiles().length)];
          if (f === undefined) break;
          // Words a program removes before the shelf ever had them are the program's to lose.
          const gone = fs.readFileSync(rig.p(f), "utf8").split("\n");
          const bodies = await Promise.all(rig.live("note").map(async (n) => (await rig.body(String(n.id))) ?? ""));
          for (const l of gone) if (l !== "" && !bodies.some((b) => b.split("\n").includes(l))) lines.splice(lines.indexOf(l), lines.includes(l) ? 1 : 0);
          fs.rmSync(rig.p(f));
          break;
        }
        case "diskRace":
          // A program appends to the next file a step replaces or removes, just as it is moved aside.
          rig.shell.beforeAside = (file) => {
            rig.shell.beforeAside = undefined;
            fs.appendFileSync(file, fresh());
          };
          break;
        case "pass":
          await rig.pass();
          break;
        case "busy":
          rig.shell.busyScans = 1;
          break;
        case "crash":
          if (op.side === "shell") rig.shell.fault = { at: rig.shell.count + op.at, when: op.when };
          else rig.appFault = { at: rig.appCallCount + op.at, when: op.when };
          break;
      }
    }
    // Quiet from here: a fault still armed goes off in the first pass, or never.
    await rig.pass();
    rig.shell.fault = undefined;
    rig.appFault = undefined;
    rig.shell.busyScans = 0;
    rig.shell.beforeAside = undefined;
    let idle = false;
    for (let i = 0; i < 3 && !idle; i++) idle = (await rig.pass()).status === "idle";
    expect(idle, "idle within three passes of going quiet").toBe(true);

    // The folder is the layout.
    const records = { notes: rig.live("note") as Rec[], folders: rig.live("folder") as Rec[], files: rig.live("file") as Rec[] };
    const layout = layoutOf(records, rig.app.base());
    const expected: string[] = [];
    for (const item of layout.items.values()) {
      const where = (item.parent === "~trash" ? ".trash/" : "") + item.name;
      expected.push(where);
      expect(rig.read(where)).toBe(noteFileText(item.rec, (await rig.body(item.id)) ?? "", item.definition));
    }
    expect(rig.ls().filter((p) => !p.endsWith("/")).sort()).toEqual(expected.sort());

    // Every line is somewhere, and in one note at most.
    const bodies = await Promise.all(rig.live("note").map(async (n) => (await rig.body(String(n.id))) ?? ""));
    const kept = rig.kept.map((k) => k.words.content);
    const disk = [...rig.ls().filter((p) => !p.endsWith("/")).map((p) => rig.read(p)), ...rig.staged().map((s) => fs.readFileSync(path.join(rig.root, ".staging", s), "utf8"))];
    const has = (text: string, l: string): boolean => text.split("\n").includes(l);
    for (const l of lines) {
      const inNotes = bodies.filter((b) => has(b, l)).length;
      expect(inNotes, l + " in two notes").toBeLessThanOrEqual(1);
      expect(inNotes > 0 || kept.some((k) => has(k, l)) || disk.some((d) => has(d, l)), l + " is lost").toBe(true);
    }
  } finally {
    rig.close();
  }
}

describe("random work on both sides", () => {
  test("nothing is lost, nothing doubled, the folder is the layout, idle within three passes", async () => {
    await fc.assert(fc.asyncProperty(fc.array(opArb, { minLength: 1, maxLength: 30 }), (ops) => run(ops)), { numRuns: 60 });
  }, 300_000);
});

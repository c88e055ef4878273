// The reversal builder, the groups a run is cut into and the texts a person reads, over plain
// applied writes.

import { describe, expect, test } from "vitest";
import type { AppliedChange } from "../localCommit/types";
import { menuRow } from "../../app/shelf/undo/undo";
import { buildReversal, compact, nothingText, refusalText, reversalGroups } from "./index";

const note = (id: string, folderId: string | null, extra: Record<string, unknown> = {}) => ({ id, folderId, title: "T", rev: 1, ...extra });

describe("building a reversal", () => {
  test("a move of 7,000 notes goes back as two bulk moves of 6,000 and 1,000, each from where they are", () => {
    const writes = Array.from({ length: 7000 }, (_, i) => ({ kind: "note", id: "n" + i, before: note("n" + i, "A"), after: note("n" + i, "B") }));
    const r = buildReversal([{ mutationId: "m1", name: "bulk.move", args: {}, writes }]);
    expect(r?.commands.map((c) => [c.name, ((c.args.items as { notes: string[] }).notes).length, c.args.destination, c.args.from])).toEqual([
      ["bulk.move", 6000, "A", "B"],
      ["bulk.move", 1000, "A", "B"],
    ]);
    expect(r?.label).toBe("Move 7000 records");
  });

  test("a change outside the reversible fields, or of a name no step reverses, has no reversal", () => {
    const change = (name: string, after: Record<string, unknown>): AppliedChange => ({ mutationId: "m", name, args: {}, writes: [{ kind: "note", id: "n", before: note("n", null), after }] });
    expect(buildReversal([change("note.rename", note("n", null, { title: "U", aliasOf: "x" }))])).toBeDefined();
    expect(buildReversal([change("note.rename", note("n", null, { strange: 1 }))])).toBeUndefined();
    expect(buildReversal([change("note.setMeta", note("n", null, { title: "U" }))])).toBeUndefined();
    expect(buildReversal([change("note.edit", note("n", null, { contentHash: "h2" }))])).toBeUndefined();
  });

  test("ID numbers given to 7,000 rows go back after the library's definition, in pieces of 6,000 and 1,000; long values cut pieces at 1,000,000 bytes", () => {
    const L = "L";
    const lib = (type: string) => JSON.stringify({ properties: { k: { type, name: "N" } } });
    const numbered = (n: number, was: (i: number) => unknown): AppliedChange => ({
      mutationId: "m2",
      name: "library.numberRows",
      args: {},
      writes: [
        ...Array.from({ length: n }, (_, i) => ({ kind: "note", id: "n" + i, before: note("n" + i, L, { libraryId: L, ...(was(i) === undefined ? {} : { properties: { k: was(i) } }) }), after: note("n" + i, L, { libraryId: L, properties: { k: i + 1 } }) })),
        // The counter only counts up: it has no inverse.
        { kind: "serial", id: "L#k", before: { id: "L#k", last: 0 }, after: { id: "L#k", last: n } },
      ],
    });
    const definition: AppliedChange = { mutationId: "m1", name: "folder.update", args: {}, writes: [{ kind: "folder", id: L, before: { id: L, name: "Lib", library: lib("number") }, after: { id: L, name: "Lib", library: lib("serial") } }] };
    const r = buildReversal([definition, numbered(7000, (i) => (i === 0 ? 41 : undefined))]);
    expect(r?.commands.map((c) => [c.name, Object.keys((c.args.values ?? {}) as object).length])).toEqual([
      ["folder.update", 0],
      ["bulk.setValues", 6000],
      ["bulk.setValues", 1000],
    ]);
    const first = r?.commands[1]?.args as { libraryId: string; key: string; values: Record<string, unknown> };
    expect([first.libraryId, first.key, first.values["n0"], first.values["n1"]]).toEqual([L, "k", { numbered: true, to: 41 }, { numbered: true }]);
    expect(r?.label).toBe("Change library properties");
    // Values of 400 bytes: 1,000,000 bytes hold fewer than 2,500 of them.
    const long = buildReversal([definition, numbered(3000, () => "x".repeat(400))]);
    const sizes = long?.commands.filter((c) => c.name === "bulk.setValues").map((c) => Object.keys(c.args.values as object).length);
    expect(sizes?.reduce((a, b) => a + b, 0)).toBe(3000);
    expect(sizes?.length).toBe(2);
    for (const c of long?.commands.filter((c) => c.name === "bulk.setValues") ?? []) expect(JSON.stringify(c.args.values).length).toBeLessThanOrEqual(1_000_000);
  });

  test("values put back go to rows whose ids are names a plain object inherits", () => {
    const L = "L";
    const ids = ["__proto__", "constructor", "toString", "hasOwnProperty", "plain"];
    const r = buildReversal([
      {
        mutationId: "m",
        name: "bulk.setValues",
        args: {},
        writes: ids.map((id, i) => ({ kind: "note", id, before: note(id, L, { libraryId: L, properties: { k: "was " + i } }), after: note(id, L, { libraryId: L, properties: { k: i } }) })),
      },
    ]);
    const values = r?.commands.find((c) => c.name === "bulk.setValues")?.args.values as Record<string, unknown>;
    expect(Object.getPrototypeOf(values)).toBe(Object.prototype);
    expect(Object.keys(values)).toEqual(ids);
    expect(JSON.parse(JSON.stringify(values))).toEqual(JSON.parse(JSON.stringify(Object.fromEntries(ids.map((id, i) => [id, { from: i, to: "was " + i }])))));
  });

  test("commands are ordered: type hints, unarchiving, the rest, archiving", () => {
    const r = buildReversal([
      { mutationId: "m1", name: "bulk.archive", args: {}, writes: [{ kind: "note", id: "a", before: note("a", null), after: note("a", null, { archived: true }) }, { kind: "note", id: "b", before: note("b", null, { archived: true }), after: note("b", null, { archived: false }) }] },
      { mutationId: "m2", name: "note.rename", args: {}, writes: [{ kind: "note", id: "c", before: note("c", null), after: note("c", null, { title: "New" }) }] },
      { mutationId: "m3", name: "settings.propertyTypes", args: {}, writes: [{ kind: "settings", id: "shelf", before: { id: "shelf", propertyTypes: {} }, after: { id: "shelf", propertyTypes: { due: { type: "date" } } } }] },
    ]);
    expect(r?.commands.map((c) => c.name + (c.args.archived === undefined ? "" : ":" + String(c.args.archived)))).toEqual(["settings.propertyTypes", "bulk.archive:false", "note.rename", "bulk.archive:true"]);
  });
});

describe("compaction", () => {
  test("two updates of one record merge (the older state wins) and an update that sets its guard is dropped", () => {
    const g = (fields: [string, unknown][]) => ({ workspaceGuard: { fields: fields.map(([p, value]) => ({ path: [p], value })) } });
    const out = compact([
      { name: "folder.update", args: { id: "f", name: "B", ...g([["name", "C"]]) } },
      { name: "folder.update", args: { id: "f", name: "A", icon: null, ...g([["name", "B"], ["icon", "Star"]]) } },
      { name: "view.update", args: { id: "v", rank: 2, ...g([["rank", 2]]) } },
    ]);
    expect(out).toEqual([{ name: "folder.update", args: { id: "f", name: "A", icon: null, workspaceGuard: { fields: [{ path: ["name"], value: "C" }, { path: ["icon"], value: "Star" }] } } }]);
  });
});

describe("running", () => {
  test("200 independent commands run in groups of at most 90", () => {
    const commands = Array.from({ length: 200 }, (_, i) => ({ name: "note.setProperties", args: { id: "n" + i, sets: {} } }));
    expect(reversalGroups(commands).map((g) => g.length)).toEqual([90, 90, 20]);
  });

  test("refusals and empty runs read as the person is told", () => {
    const move = { commands: [{ name: "bulk.move", args: {} }] };
    const restore = { commands: [{ name: "bulk.restore", args: {} }] };
    expect(refusalText("undo", "workspace_changed", move)).toBe("Cannot undo this action because the affected content has changed.");
    expect(refusalText("redo", "destination_gone", move)).toBe("Cannot redo this move because the folder it would go to is in the Trash or was deleted.");
    expect(refusalText("undo", "destination_gone", restore)).toBe("Cannot undo this action. The folder its items would come back to is in the Trash or was deleted.");
    expect(refusalText("undo", "no_grant", move)).toBe("Cannot undo this action. You can no longer edit everything it changed.");
    expect(refusalText("undo", "too_large", move)).toBe("Could not undo this action.");
    expect(nothingText("undo", "Edit 1 record", "none")).toBe("Nothing to undo in “Edit 1 record”. What it changed is already back as it was.");
    expect(nothingText("redo", "Move 2 items", "some")).toBe("Nothing to redo in “Move 2 items”. What it changed was deleted for good or is already done.");
    expect(nothingText("undo", "Trash 1 record", "all")).toBe("Nothing to undo in “Trash 1 record”. What it changed was deleted for good.");
  });

  test("menu rows: the verb and the label in lower case first, Can't undo for a blocked step, disabled while busy or reserved", () => {
    expect(menuRow("undo", { label: "Move 3 items" }, false)).toEqual({ direction: "undo", text: "Undo move 3 items", disabled: false });
    expect(menuRow("redo", { label: "Edit 1 record" }, true)).toEqual({ direction: "redo", text: "Redo edit 1 record", disabled: true });
    expect(menuRow("undo", { label: "Empty trash", blocked: "Empty trash can't be undone." }, false)).toEqual({ direction: "undo", text: "Can't undo empty trash", tooltip: "Empty trash can't be undone.", disabled: false });
    expect(menuRow("undo", { label: "Import", reserved: true }, false)).toEqual({ direction: "undo", text: "Undo import", tooltip: "Import is still running", disabled: true });
    expect(menuRow("undo", null, false)).toEqual({ direction: "undo", text: "Undo", disabled: true });
  });
});
